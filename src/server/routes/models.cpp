// Model endpoints: listing (keys masked), saving with validation, reasoning tiers, deletion, and the
// choice of the active model. Official models are managed by the cloud account and refused here,
// except for switching their tier.
#include <algorithm>

#include "common/ids.h"
#include "common/text.h"
#include "config/identity.h"
#include "db/models.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "llm/fallback.h"
#include "server/routes.h"

namespace nimbra::server {

namespace {

// The refusal text in save_model and the field description in routes_models spell this number out,
// so all three must change together.
constexpr int64_t MAX_CONTEXT_WINDOW = 4000000;

void set_active_model(const std::string& id) {
  // Changes this one key inside the update callback and leaves the other settings as they are. An
  // empty id clears the choice.
  db::update_settings([&](Json& s) { s["active_model"] = id; });
}

Response list_models(const Request&) { return json_response({{"models", db::list_models()}}); }

Response save_model(const Request& req) {
  Json body = req.json_object();
  // One handler serves both adding and changing: without an id a new one is made, and the lookup
  // below then normally finds no earlier record. An id that is sent but not stored yet creates a
  // record under that id.
  std::string id = read_text(body, "id", "", Fallback::on_falsy);
  if (id.empty()) id = new_id("model-", 8);
  if (config::is_official_model(id)) return error_response("官方内置模型不可编辑（密钥与接口由服务端托管）");
  Json prior = db::get_model(id);
  bool has_prior = prior.is_object();

  std::string key = read_text(body, "api_key", "", Fallback::on_falsy);
  // Clients only see masked keys, so a form can send the field empty; that keeps the stored key
  // instead of wiping it. As a result, a key cannot be cleared through this route.
  if (key.empty() && has_prior) key = text_of(prior.value("api_key", Json("")));

  std::string base_url = trim(read_text(body, "base_url", "", Fallback::on_falsy));

  // Clipped, so a value beyond 64 bits is refused as too large rather than as missing.
  int64_t context_window = read_whole(body, "context_window", Overflow::clip).value_or(0);
  // A missing, zero or negative value ends here with the same message. The upper bound is
  // inclusive: 4000000 passes and 4000001 is refused below.
  if (context_window <= 0) return error_response("请填写该模型的上下文长度（必填，正整数，单位为 tokens）");
  if (context_window > MAX_CONTEXT_WINDOW)
    return error_response("上下文长度过大：请输入 1 - 4,000,000 之间的 tokens 数");

  std::vector<std::string> tiers;
  // A list in the body replaces the stored tiers even when it is empty; only a missing field falls
  // back to the earlier record.
  if (body.contains("reasoning_efforts")) tiers = db::decode_efforts(body["reasoning_efforts"]);
  else if (has_prior) tiers = db::decode_efforts(prior.value("reasoning_efforts", Json::array()));

  std::string effort = read_text(body, "reasoning_effort", "", Fallback::on_falsy);
  if (effort.empty() && has_prior) effort = read_text(prior, "reasoning_effort", "", Fallback::on_falsy);
  effort = to_lower(trim(effort));
  // Keeps the chosen tier among the offered ones. If "high" was stored and the tiers are now "low"
  // and "medium", the choice becomes "low"; with no tiers at all it becomes empty.
  if (std::find(tiers.begin(), tiers.end(), effort) == tiers.end()) effort = tiers.empty() ? "" : tiers.front();

  int64_t priority = 0;
  // Missing, null, zero and empty values all leave the priority at 0. Another value that cannot be
  // read as a whole number throws, and nothing has been written by then.
  if (auto it = body.find("priority"); it != body.end() && truthy(*it)) {
    auto p = read_whole(*it);
    if (!p) throw HttpError(500, "priority is not a whole number the store can hold");
    priority = *p;
  }

  bool is_default = truthy(body.value("is_default", Json(false)));
  // Comes after every refusal and throw of the validation above, so a rejected form leaves the
  // active model alone. A false flag does not clear an earlier choice.
  if (is_default) set_active_model(id);

  std::string model = read_text(body, "model", "", Fallback::on_falsy);
  std::string name = read_text(body, "name", "", Fallback::on_falsy);
  // An empty name falls back to the model id, and to a fixed placeholder when that is empty too.
  if (name.empty()) name = model.empty() ? "未命名模型" : model;

  db::ModelInput input;
  input.id = id;
  input.name = name;
  input.base_url = base_url;
  input.api_key = key;
  input.model = model;
  input.priority = priority;
  input.is_default = is_default;
  input.context_window = context_window;
  input.reasoning_effort = effort;
  input.supports_vision = truthy(body.value("supports_vision", Json(false)));
  input.reasoning_efforts = Json(tiers);
  Json stored = db::upsert_model(input);
  // The entry holds the id and the model name but not the key.
  db::add_audit("model", id, "保存模型 " + model, "ok", "", "", "agent");
  // Built from the record the store returned, not from the request, and masked, because that
  // record holds the key.
  return json_response({{"ok", true}, {"model", db::mask_model(stored)}});
}

Response set_effort(const Request& req) {
  Json body = req.json_object();
  const std::string& mid = req.param("mid");
  Json updated = db::set_model_effort(mid, read_text(body, "effort", "", Fallback::on_falsy));
  // Anything but an object means the store did not accept the tier for this model; no audit entry
  // is written then.
  if (!updated.is_object()) return error_response("该思考档位未在模型设置中勾选");
  std::string tier = text_of(updated.value("reasoning_effort", Json("")));
  // An empty tier stands for the model's default and is logged under that word.
  db::add_audit("model", mid, "思考强度切换为 " + (tier.empty() ? std::string("默认") : tier), "ok", "", "", "user");
  return json_response({{"ok", true}, {"model", db::mask_model(updated)}});
}

Response delete_model(const Request& req) {
  const std::string& mid = req.param("mid");
  // Checked before the store is touched, so an official model is never passed to the deletion.
  if (config::is_official_model(mid)) return error_response("官方内置模型不可删除");
  db::delete_model(mid);
  return json_response({{"ok", true}});
}

Response activate_model(const Request& req) {
  Json body = req.json_object();
  std::string id = read_text(body, "id", "", Fallback::on_falsy);
  // An empty id skips the lookup, because it is the way to clear the choice. Any other id must
  // have a record, so the setting cannot be pointed at a model that is not stored.
  if (!id.empty() && !db::get_model(id).is_object()) return error_response("模型不存在");
  set_active_model(id);
  return json_response({{"ok", true}, {"active_model", id}});
}

// One exchange with the endpoint the body describes, completed from the stored record of its id.
// Runs on this worker thread: the pool grows, so a slow endpoint holds up no other request.
Response test_model(const Request& req) {
  Json body = req.json_object();
  Json stored;
  // Without an id `stored` stays null, and the test has only the body to go on.
  if (std::string id = strict_text(body, "id"); !id.empty()) stored = db::get_model(id);
  return json_response(llm::test_model_connection(body, stored));
}

}  // namespace

// The last value of each field becomes its description in the OpenAPI document, where schema_of
// leaves out empty ones. The defaults and ranges given here are text only; the handlers above
// apply them, so both must be changed together.
RouteTable routes_models() {
  return {
      {"GET", "/api/models", list_models, "The model endpoints, keys masked"},
      {"POST",
       "/api/models",
       save_model,
       "Adds a model endpoint or changes one",
       {},
       {{"id", "string", false, "the model to change; a new one when missing"},
        {"name", "string", false, "shown name (default: the model)"},
        {"base_url", "string", false, "the OpenAI-compatible endpoint, e.g. https://host/v1"},
        {"api_key", "string", false, "empty keeps the stored key"},
        {"model", "string", false, "model id sent to the endpoint"},
        {"priority", "integer", false, "fallback order"},
        {"is_default", "boolean", false, "also make it the active model"},
        {"context_window", "integer", true, "context length in tokens, 1 to 4000000"},
        {"reasoning_effort", "string", false, "chosen reasoning tier"},
        {"reasoning_efforts", "array", false, "reasoning tiers the model offers"},
        {"supports_vision", "boolean", false, "accepts images"}}},
      {"POST",
       "/api/models/{mid}/effort",
       set_effort,
       "Switches a model's reasoning tier",
       {},
       {{"effort", "string", false, "one of the model's tiers; empty for the default"}}},
      {"DELETE", "/api/models/{mid}", delete_model, "Deletes a model endpoint"},
      {"POST",
       "/api/models/test",
       test_model,
       "Tests a connection with one short exchange; stores nothing",
       {},
       {{"id", "string", false, "a stored model that supplies what the body leaves out"},
        {"name", "string", false, ""},
        {"base_url", "string", false, ""},
        {"api_key", "string", false, ""},
        {"model", "string", false, ""},
        {"context_window", "integer", false, ""},
        {"reasoning_effort", "string", false, ""},
        {"reasoning_efforts", "array", false, ""},
        {"supports_vision", "boolean", false, ""}}},
      {"POST",
       "/api/models/activate",
       activate_model,
       "Chooses the active model",
       {},
       {{"id", "string", false, "the model; empty clears the choice"}}},
  };
}

}  // namespace nimbra::server
