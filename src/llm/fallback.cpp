/*
 * Orders model records so that the active one is tried first, turns them into clients, and tests a
 * single model with one short completion whose outcome becomes a JSON answer. For a test, the
 * request body is merged with the stored record, a client is built from the merged record, and
 * that client makes the exchange. No state is kept between calls.
 */
#include "llm/fallback.h"

#include "common/text.h"
#include "config/identity.h"

namespace nimbra::llm {

namespace {

bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// A value the body "leaves empty": missing, null or empty text.
bool given(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  // Only empty text counts as empty here: 0, false and [] are given values, so a context_window of
  // 0 in the body wins over the stored one.
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

std::string normalise_base(const std::string& url) {
  std::string s = trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Json chain_order(const Json& models, const std::string& active_id) {
  Json out = Json::array();
  if (!models.is_array()) return out;
  for (const auto& record : models)
    if (!active_id.empty() && strict_text(record, "id") == active_id) {
      out.push_back(record);
      break;
    }
  // True until the record already in front has been skipped once. Later records with the same id
  // stay: ids a, b, b with active b give b, a, b.
  bool moved = !out.empty();
  for (const auto& record : models) {
    if (moved && strict_text(record, "id") == active_id) {
      moved = false;  // the one already in front
      continue;
    }
    out.push_back(record);
  }
  return out;
}

std::vector<LLMClient> fallback_clients(const Json& models, const std::string& active_id) {
  std::vector<LLMClient> out;
  for (const auto& record : chain_order(models, active_id)) out.push_back(LLMClient::from_record(record));
  return out;
}

Json test_connection(const LLMClient& client) {
  try {
    Json messages = Json::array({{{"role", "user"}, {"content", "只回复：连接正常"}}});
    CompleteOptions o;
    o.max_tokens = 128;
    o.temperature = 0.2;
    std::string reply = utf8_head(trim(client.complete(messages, o)), 120);
    if (reply.empty()) reply = "连接正常";
    return {{"ok", true}, {"reply", reply}};
  } catch (const LLMError& e) {
    // Must stay ahead of the std::exception handler, since LLMError derives from it; other
    // failures get their kind put before the message.
    return {{"ok", false}, {"error", e.what()}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", failure_name(e) + ": " + e.what()}};
  } catch (...) {
    return {{"ok", false}, {"error", "unknown: connection test failed"}};
  }
}

Json connection_test_record(const Json& body, const Json& stored_in) {
  const Json empty = Json::object();
  const Json& b = body.is_object() ? body : empty;
  std::string id = strict_text(b, "id");
  // Without an id in the body the stored record is ignored as a whole, its key included.
  const Json& s = (!id.empty() && stored_in.is_object()) ? stored_in : empty;

  auto pick = [&](const char* key) -> Json {
    if (given(b, key)) return b[key];
    if (has(s, key) && !s[key].is_null()) return s[key];
    return nullptr;
  };
  // Presence alone decides, unlike pick: a body with reasoning_effort "" hides a stored "high", so
  // a cleared setting can be tested.
  auto pick_present = [&](const char* key) -> Json {
    if (has(b, key)) return b[key];
    if (has(s, key)) return s[key];
    return nullptr;
  };

  std::string base = given(b, "base_url") ? strict_text(b, "base_url") : strict_text(s, "base_url");
  std::string key = strict_text(b, "api_key");
  // A body without an address takes the stored one above and therefore matches. The has() test
  // keeps two missing addresses from counting as equal.
  if (key.empty() && has(s, "base_url") && normalise_base(base) == normalise_base(strict_text(s, "base_url")))
    key = strict_text(s, "api_key");

  Json r = Json::object();
  r["id"] = id;
  r["name"] = given(b, "name") ? b["name"] : Json("test");
  r["base_url"] = base;
  r["api_key"] = key;
  Json model = pick("model");
  r["model"] = model.is_null() ? Json("") : model;
  Json window = pick("context_window");
  r["context_window"] = window.is_null() ? Json(0) : window;
  Json effort = pick_present("reasoning_effort");
  r["reasoning_effort"] = effort.is_null() ? Json("") : effort;
  Json vision = pick_present("supports_vision");
  r["supports_vision"] = vision.is_null() ? Json(false) : vision;
  Json efforts = pick_present("reasoning_efforts");
  r["reasoning_efforts"] = efforts.is_null() ? Json::array() : efforts;
  return r;
}

Json test_model_connection(const Json& body, const Json& stored) {
  // Decided on the id alone, before a client is built, so no exchange starts.
  if (config::is_official_model(strict_text(body, "id")))
    return {{"ok", false}, {"error", "官方内置模型由 Nimbra 云端托管，密钥与接口不可见，也无需测试"}};
  return test_connection(LLMClient::from_record(connection_test_record(body, stored)));
}

}  // namespace nimbra::llm
