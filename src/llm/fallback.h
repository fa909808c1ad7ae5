#pragma once
// Small operations on top of the chat client: the ordered clients a run tries (the fallback chain)
// and the connection test of the models API. Pure functions over records; the caller reads the
// store and passes the records in. Any thread.
#include <string>
#include <vector>

#include "common/json.h"
#include "llm/client.h"

namespace nimbra::llm {

// The model records in fallback order, as received (a run passes the store's run listing: priority,
// then id): the record whose id equals `active_id` moves to the front, the others keep their order.
// No match (or an empty id) keeps the order; anything that is no list gives an empty list.
Json chain_order(const Json& models, const std::string& active_id);

// One client per model record, in the order of chain_order(models, active_id).
std::vector<LLMClient> fallback_clients(const Json& models, const std::string& active_id = "");

// Asks the endpoint once for "只回复：连接正常" (max_tokens 128, temperature 0.2), without a run id or
// stop flag and without retries. {"ok":true,"reply": the answer trimmed, first 120 characters, or
// "连接正常" when empty} or {"ok":false,"error": message}. Never throws. Blocks for the exchange.
Json test_connection(const LLMClient& client);

// The model record a connection test uses, from the request `body` and `stored`, the stored record
// of body.id with its real key (null when the body has no id or no such record exists). Body values
// win; the stored record fills what the body leaves out or empty (the name falls back to "test",
// reasoning_effort comes from the body whenever it has the key, supports_vision and
// reasoning_efforts whenever present). The stored key is used only when the effective base URL
// equals the stored one (both trimmed, trailing "/" dropped): a test against another address gets
// only the body's key, else no key and the missing-key failure, so a stored key is never sent to an
// address it was not saved for.
Json connection_test_record(const Json& body, const Json& stored);

// The answer of the models API's connection test: an id beginning with "official-" is refused,
// otherwise test_connection on the client of connection_test_record(body, stored).
Json test_model_connection(const Json& body, const Json& stored);

}  // namespace nimbra::llm
