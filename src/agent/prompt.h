#pragma once
// The system prompt of a run and the history it sends to the model: who the agent is, which model it
// really runs on, the user's standing wishes, workspace, mode and permission, the working rules, the
// skills of enabled extensions; then the compressed summary and as much stored conversation as fits
// into 60 % of the window, with the relevant long-term memory attached to the latest user message.
//
// Called on the run's thread (the system prompt also from the agents of a multi-agent run). Nothing is
// cached: skill files are read, memories searched and images uploaded again on every call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_budget.h"
#include "common/json.h"
#include "llm/client.h"
#include "platform/system.h"

namespace nimbra::agent {

// Work mode and permission level as the model is told them; an unknown id is shown as itself, with
// an empty note.
std::string mode_name(std::string_view mode);
std::string mode_note(std::string_view mode);
std::string permission_name(std::string_view level);

// The vendor label of a model text (name, id and address): the first row of the vendor table with
// a key inside the lower-cased text; "自建 / OpenAI 兼容接口" when none matches.
std::string vendor_name(std::string_view text);

// 1048576 → "1,048,576".
std::string group_thousands(int64_t value);

// The operating system the prompt names on systems other than Windows ("Linux", "macOS", ...).
using platform::host_system_name;

// The run's active client as the prompt describes it (the first client of the fallback chain).
struct ActiveModel {
  std::string name;      // display name: the record's name, else its model
  std::string model;     // model identifier sent in requests
  std::string model_id;  // record id ("official-..." on the official channel), else the model
  std::string base_url;
  int64_t context_window = 0;
  std::string reasoning_effort;                // trimmed, lower-cased; "" = endpoint default
  std::vector<std::string> reasoning_efforts;  // accepted tiers as stored
  bool supports_vision = false;
  bool official = false;  // the official channel: stored images are uploaded before they are sent
};

// The description of a client: its fields as the client normalised them.
ActiveModel active_model_of(const llm::LLMClient& client);

// active_model_of the client of a model record (Json keys of the registry).
ActiveModel active_model_from_record(const Json& record);

// Everything the system prompt is made of.
struct PromptInputs {
  Json settings = Json::object();  // ai_name, user_address, ai_persona, long_term_rules, ...
  std::string mode = "plan";       // readonly, plan or auto
  std::string permission_level = "standard";
  std::optional<ActiveModel> active;  // absent: the run has no models
  ContextProfile profile;             // the run's window and vision flag
  Json extensions = Json::array();    // enabled extension records {name, path, manifest}, newest first
  std::string root = ".";             // the project's root folder
};

// The model facts block: the single offline line without an active model.
std::string model_facts(const std::optional<ActiveModel>& active);

// The skills block of the enabled extensions ("" when none has a skill). A skill without inline
// content reads its file (default SKILL.md) from the extension's folder; a skill whose file lies
// outside that folder once resolved is left out, with a warning.
std::string skills_block(const Json& extensions);

// The system prompt text: 41 lines joined by "\n", ending with "\n".
std::string system_prompt(const PromptInputs& in);

// The memory block for the run's prompt: the setting long_term_memory and up to 5 memories of the
// project that match the query (searched in the store); "" when both are empty.
std::string memory_context(const Json& settings, const std::string& project_id, const std::string& query);

// Uploads a data URL to the cloud and returns its public address; throws on failure.
using ImageUploader = std::function<std::string(const std::string& data_url, const std::string& name)>;

// The model-side content of one stored message: its text, or with images either the text with a
// note that images were left out (no vision) or a list of parts (text, then up to 4 image parts).
// `official` uploads each image with `upload` first; a failed upload leaves that image out.
Json history_content(const Json& message, bool supports_vision, bool official, const ImageUploader& upload);

// What the history assembly needs besides the prompt.
struct HistoryInputs {
  PromptInputs prompt;
  Json session = Json::object();  // the conversation record in hand; read again from the store
  std::string project_id;
  std::string run_prompt;      // the user text that started the run: the memory search query
  ImageUploader upload_image;  // the cloud upload used on the official channel
};

// The messages to send: the system prompt, the compressed summary (when any), then the newest stored
// messages that fit into window × 0.6 minus the system messages (at least 2048 tokens; the newest
// is always sent), in conversation order, with the memory block attached to the last user message.
Json history_messages(const HistoryInputs& in);

}  // namespace nimbra::agent
