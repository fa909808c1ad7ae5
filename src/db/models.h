#pragma once
// The model registry: model endpoints, their reasoning tiers, keys protected at rest and masked before
// records reach the front end. Each operation opens its own connection unless it takes one. Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.h"

namespace nimbra::db {

// The typed view of a model row: what the program acts on. One field table (models.cpp) names each
// column with its member and rule; rows are read through it, and the listing form is written back
// through it. Rules: texts as read_text (null as ""), whole numbers as read_whole (else 0), flags by
// their truth (null as false), the tiers by decode_efforts, updated_at a number (else 0).
struct ModelRecord {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string model;
  int64_t priority = 0;
  bool is_default = false;
  double updated_at = 0;
  int64_t context_window = 0;
  std::string reasoning_effort;
  bool supports_vision = false;
  std::vector<std::string> reasoning_efforts;
};

ModelRecord model_view(const Json& row);

// Tier ids out of a stored or posted value (list, JSON array text, one JSON value, or comma-separated
// text): trimmed, lower-cased, known tiers only, first appearance kept, no repeats.
std::vector<std::string> decode_efforts(const Json& value);
// The JSON array text of decode_efforts(value); "[]" for none.
std::string encode_efforts(const Json& value);

// Every model by priority, then id, masked: booleans, decoded tiers, `official`, `api_key_set`,
// `api_key` "" and, for official models, `base_url` "". The only form the front end sees.
// `api_key_set` means a usable key: a stored key that no longer decrypts (the per-user key file is
// gone or belongs to another account) counts as not set, as every call then finds no key.
Json list_models();
// The models whose stored key no longer decrypts, {id, name} each, in list_models order.
Json models_with_lost_keys();
// The masked form of one full record (as get_model returns it).
Json mask_model(const Json& full);
// The full record with the real key (is_default stays 0/1), or null.
Json get_model(const std::string& mid);
// Every model with its real key, in list_models order (booleans, whole numbers, decoded tiers).
Json list_run_models();

struct ModelInput {
  std::string id{};
  std::string name{};
  std::string base_url{};
  std::string api_key{};  // empty keeps the stored key
  std::string model{};
  int64_t priority = 0;
  bool is_default = false;  // true clears the flag on every other model
  int64_t context_window = 0;
  std::string reasoning_effort{};
  bool supports_vision = false;
  Json reasoning_efforts = nullptr;  // encoded with encode_efforts
};
// Inserts or replaces the model (one transaction); the stored record as get_model returns it ({} if it
// cannot be read back). A non-empty key is stored protected; a stored plain key is protected on save.
Json upsert_model(const ModelInput& input);
// Sets the chosen tier (trimmed, lower-cased; "" = the endpoint's default). Null when the model is
// absent or the tier is not one it offers (nothing written); else the updated full record.
Json set_model_effort(const std::string& mid, const std::string& effort);
void delete_model(const std::string& mid);
// Empties a model's stored key (the official models when the account signs out).
void clear_model_key(const std::string& mid);

// Completes stored models named like a preset (context window, tiers, base URL) where left empty.
void apply_model_presets(Connection& conn);

// For configuration export and import: every row with all columns, keys in plain text, by priority then
// id; and the insert-or-replace of one row from such a record (a non-empty api_key stored protected;
// columns absent from `row` take their defaults). Both leave `conn` open and do not commit.
Json model_rows(Connection& conn);
void replace_model_row(Connection& conn, const Json& row);

}  // namespace nimbra::db
