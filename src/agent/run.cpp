/*
 * Carries one agent run from the user's text to a stored answer and a final status. The
 * constructor gathers settings, tool context, model clients and extensions; execute then
 * compresses the context, builds the history, gets a plan approved where the mode asks for one and
 * hands the messages to tool_loop. That loop alternates model calls, made through
 * chat_with_fallback, with tool calls until the model answers without tools. Endings go through
 * finish, and exceptions reach it by way of finish_failure. Cancellation is polled between steps,
 * and the model name and reasoning text are kept behind a mutex.
 */
#include "agent/run.h"

#include <cmath>
#include <exception>
#include <set>

#include "agent/prompt.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "db/models.h"
#include "db/projects_conversations.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "llm/fallback.h"
#include "tools/catalog.h"
#include "tools/dispatch.h"

namespace nimbra::agent {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.agent"); }

// Both limits count characters and are applied with utf8_head: this one to the text of a tool
// result sent back to the model, the next to the reasoning stored with an answer.
constexpr size_t TOOL_RESULT_LIMIT = 12000;
constexpr size_t REASONING_LIMIT = 30000;
constexpr const char* NO_OUTPUT = "（无输出）";
constexpr const char* EMPTY_ANSWER = "（模型未返回内容）";
constexpr const char* RESET_REASON = "网络波动，正在重连";
constexpr const char* PLAN_APPROVED_NOTE = "计划已获用户批准。请按计划执行，并在完成后给出结果摘要。";
constexpr const char* PLAN_REJECTED = "计划未获批准，未执行任何操作。";
constexpr const char* MULTI_PLAN_REJECTED = "已取消：计划未获批准。";
constexpr const char* MODEL_FAILURE_HINT = "\n\n你可以在「设置 → 模型」中检查密钥/地址，或切换回退模型。";

// The finish_reason is the signal tool_loop looks for; the empty content must not be taken for a
// model that had nothing to say.
llm::ChatResult cancelled_result() {
  llm::ChatResult r;
  r.finish_reason = "cancelled";
  return r;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The enabled extension records, in the store's order (newest installed first).
Json enabled_extensions() {
  Json out = Json::array();
  for (const auto& ext : db::list_extensions())
    if (tools::extension_enabled(ext)) out.push_back(ext);
  return out;
}

}  // namespace

// ---- Free helpers ----

std::string spaced_json(const Json& value) {
  // Serialises recursively with a space after commas and colons, so {"a":[1,2]} becomes {"a": [1,
  // 2]}. Keys and scalars go through dump_json, which does the quoting and escaping; empty
  // containers give "{}" and "[]".
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += dump_json(Json(it.key()));
      out += ": ";
      out += spaced_json(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += spaced_json(item);
    }
    return out + "]";
  }
  return dump_json(value);
}

// Cuts from the first `open` to the last `close`, which drops prose or code fences around a JSON
// answer: "x{1}y" gives "{1}". Nesting is not checked, so the caller must still parse the result.
// A missing bracket, or a last `close` before the first `open`, gives nullopt.
std::optional<std::string> json_stretch(const std::string& text, char open, char close) {
  size_t a = text.find(open);
  size_t b = text.rfind(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  return text.substr(a, b - a + 1);
}

// The keys in the schema are a contract with make_plan, which requires "agents" for a multi-agent
// plan and fills in "steps" for a single one. Change them together.
std::string planner_prompt(const std::string& text, bool multi) {
  std::string schema =
      multi
          ? R"({"goal": "一句话目标", "agents": [{"name": "角色名", "role": "职责", "task": "交给该智能体的具体任务", "depends_on": []}]})"
          : R"({"goal": "一句话目标", "steps": [{"title": "步骤标题", "detail": "具体动作与验证方式"}]})";
  std::string out = "你是任务规划器。请把用户目标拆解为";
  out += multi ? "可并行执行的多个智能体任务（2-4 个）" : "3-6 个可验证步骤";
  out += "，严格输出 JSON（不要 markdown 代码块），结构：";
  out += schema;
  out += "。步骤必须能在当前工作区通过文件/命令/检索工具完成。若目标本身只是问答，给出 1-2 个分析步骤即可。";
  out += "\n";
  out += "用户目标：";
  out += text;
  return out;
}

// ---- Construction ----

AgentRun::AgentRun(Json run_record, Json session_record, RunHooks hooks)
    : run(std::move(run_record)), session(std::move(session_record)), hook(std::move(hooks)) {
  // Reads the members and not the constructor's parameters, which have been moved from by now.
  run_id = read_text(run, "id");
  session_id = read_text(session, "id");
  project_id = read_text(session, "project_id");
  Json p = project_id.empty() ? Json() : db::get_project(project_id);
  // Without a project this is an empty object, so `root` below falls back to the current
  // directory.
  project = p.is_object() ? p : Json::object();
  root = read_text(project, "root");
  if (root.empty()) root = ".";

  settings = db::settings_now();

  // The run's own mode wins over the conversation's; "plan" is the fallback, in which the user
  // decides before tools run.
  mode = read_text(run, "mode");
  if (mode.empty()) mode = read_text(session, "mode");
  if (mode.empty()) mode = "plan";

  ctx.root = root;
  ctx.session_id = session_id;
  ctx.project_id = project_id;
  ctx.emit = hook.emit;
  ctx.request_approval = hook.request_approval;
  ctx.ask_user = hook.ask_user;
  // The audit callback captures copies of the ids and not `this`, so it does not depend on the
  // lifetime of the AgentRun.
  std::string sid = session_id, pid = project_id;
  ctx.audit = [sid, pid](const std::string& action, const std::string& target, const std::string& detail,
                         const std::string& status) { db::add_audit(action, target, detail, status, sid, pid); };
  tools::apply_settings(ctx, config::settings_view(settings), mode == "readonly");
  ctx.run_id = run_id;
  ctx.cancelled = hook.cancel;

  // The clients follow the order of the chain: the first is preferred and describes the run, the
  // rest are fallbacks. They must exist before refresh_context_profile, which reads the first one.
  models = model_chain(session, settings);
  clients = llm::fallback_clients(models);

  context_window = DEFAULT_CONTEXT_WINDOW;
  supports_vision = false;
  compression_threshold = compression_threshold_of(settings);
  refresh_context_profile();

  extensions = enabled_extensions();
}

// ---- Small accessors ----

void AgentRun::emit(const std::string& kind, Json payload) {
  // Payloads that are not objects are replaced by an empty one so that run_id can be added. A
  // run_id set by the caller is kept.
  if (!payload.is_object()) payload = Json::object();
  if (!payload.contains("run_id")) payload["run_id"] = run_id;
  if (hook.emit) hook.emit(kind, payload);
}

// Without a cancel hook the run counts as not cancelled.
bool AgentRun::cancelled() const { return hook.cancel && hook.cancel(); }

// Returns a copy made under the lock, so the caller does not read the string while set_used_model
// is changing it. reasoning_now does the same for the reasoning text.
std::string AgentRun::used_model_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_model_;
}

std::string AgentRun::reasoning_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reasoning_total_;
}

void AgentRun::set_used_model(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  used_model_ = name;
}

void AgentRun::append_reasoning(const std::string& piece) {
  std::lock_guard<std::mutex> lock(mu_);
  reasoning_total_ += piece;
}

// The first client sets the window and vision flag, even if a fallback with other limits ends up
// answering. An unstated window, or no client, gives the default.
void AgentRun::refresh_context_profile() {
  if (!clients.empty() && clients.front().context_window() > 0) context_window = clients.front().context_window();
  else context_window = DEFAULT_CONTEXT_WINDOW;
  supports_vision = !clients.empty() && clients.front().supports_vision();
}

ContextEnv AgentRun::context_env() {
  ContextEnv env;
  env.profile.context_window = context_window;
  env.profile.supports_vision = supports_vision;
  env.profile.compression_threshold = compression_threshold;
  for (const auto& client : clients) {
    Completer c;
    c.name = client.name();
    // The callback owns copies of the client, run id and cancel hook, so it does not refer to the
    // loop variable, which is gone after this iteration.
    llm::LLMClient bound = client;
    std::string rid = run_id;
    auto cancel = hook.cancel;
    c.complete = [bound, rid, cancel](const Json& messages, double temperature, int max_tokens) {
      llm::CompleteOptions o;
      o.temperature = temperature;
      o.max_tokens = max_tokens;
      o.run_id = rid;
      o.cancel = cancel;
      return bound.complete(messages, o);
    };
    env.clients.push_back(std::move(c));
  }
  // Unlike the completers, this callback captures `this`, so the environment must not outlive the
  // run.
  env.emit = [this](const std::string& kind, const Json& payload) { emit(kind, payload); };
  env.cancelled = hook.cancel;
  return env;
}

// ---- Model call with fallback ----

llm::ChatResult AgentRun::chat_with_fallback(const Json& messages, const Json& tools, const llm::TextCallback& on_delta,
                                             const llm::TextCallback& on_reasoning) {
  // Tries the clients in order and returns the first success. LLMError moves on to the next
  // client, cancellation ends the attempt at once, and other exceptions pass through to the
  // caller.
  std::string last_error;
  // Separates "all models failed" from "no model configured": with an empty client list the loop
  // does not run and this stays false.
  bool failed = false;
  for (size_t i = 0; i < clients.size(); ++i) {
    const llm::LLMClient& client = clients[i];
    llm::ChatOptions o;
    o.tools = tools;
    o.on_delta = on_delta;
    o.on_reasoning = on_reasoning;
    // Sends an event that lets the receiver drop text already streamed for this reply before it is
    // streamed again.
    o.on_reset = [this] { emit("assistant_reset", {{"reason", RESET_REASON}}); };
    o.cancel = hook.cancel;
    o.run_id = run_id;
    try {
      llm::ChatResult result = client.chat(messages, o);
      // Recorded after success, so a model that failed is not named as the author of the answer.
      set_used_model(client.name());
      emit("model_used", {{"model", client.name()}, {"model_id", client.model_id()}});
      if (result.usage.is_object() && !result.usage.empty()) {
        const Json& u = result.usage;
        int64_t prompt = read_whole(u, "prompt_tokens").value_or(0);
        Json details = u.contains("prompt_tokens_details") && u["prompt_tokens_details"].is_object()
                           ? u["prompt_tokens_details"]
                           : Json::object();
        emit("model_usage", {{"model", client.name()},
                             {"model_id", client.model_id()},
                             {"prompt_tokens", prompt},
                             {"completion_tokens", read_whole(u, "completion_tokens").value_or(0)},
                             {"cached_tokens", read_whole(details, "cached_tokens").value_or(0)},
                             {"total_tokens", read_whole(u, "total_tokens").value_or(0)}});
        // A missing or zero count is not written, which keeps the last real measurement in the
        // session.
        if (prompt > 0) db::update_session(session_id, {{"last_prompt_tokens", prompt}});
      }
      return result;
    } catch (const llm::LLMCancelled&) {
      // Cancelling says nothing about the model's health, so no fallback is tried. The marker
      // result is returned in place of an exception, and tool_loop turns it into an empty answer.
      emit("run_status", {{"status", "cancelled"}});
      return cancelled_result();
    } catch (const llm::LLMError& e) {
      failed = true;
      last_error = client.name() + ": " + e.what();
      logger()->warn("model fallback: {}", last_error);
      // A switch to another model is reported at level "silent"; the failure of the last one is a
      // warning, because the call as a whole fails with it.
      if (i + 1 < clients.size()) {
        emit("notice",
             {{"level", "silent"}, {"message", client.name() + " 暂不可用，已自动切换到 " + clients[i + 1].name()}});
      } else {
        emit("notice", {{"level", "warn"}, {"message", "模型 " + client.name() + " 调用失败：" + e.what()}});
      }
    }
  }
  if (failed) throw llm::LLMError("所有模型均不可用。最后一次错误：" + last_error);
  throw llm::LLMError("尚未配置模型");
}

// ---- The tool loop ----

std::string AgentRun::tool_loop(Json& messages, const std::string& agent_id, const std::string& agent_name) {
  // Built once, so the tools offered stay the same for the whole loop. `messages` belongs to the
  // caller and grows by one assistant message plus one result per call in each round.
  const Json tool_list = tools::openai_tools(extensions, mode == "readonly");
  auto on_delta = [&](const std::string& piece) {
    emit("assistant_delta", {{"text", piece}, {"agent_id", agent_id}, {"agent_name", agent_name}});
  };
  auto on_reasoning = [&](const std::string& piece) {
    append_reasoning(piece);
    emit("assistant_reasoning", {{"text", piece}, {"agent_id", agent_id}, {"agent_name", agent_name}});
  };
  for (int64_t step = 1;; ++step) {
    if (cancelled()) return "";
    // Repeated before each model call, since the tool results of the previous round may have
    // pushed the list towards the window's limit.
    messages = guard_messages(context_env(), messages);
    llm::ChatResult result = chat_with_fallback(messages, tool_list, on_delta, on_reasoning);
    // An empty return means cancelled. A reply that is merely empty gets EMPTY_ANSWER below, so
    // the two cases stay distinct.
    if (result.finish_reason == "cancelled" || cancelled()) return "";
    if (result.tool_calls.empty()) return result.content.empty() ? EMPTY_ANSWER : result.content;

    Json calls = Json::array();
    for (size_t i = 0; i < result.tool_calls.size(); ++i) {
      auto& call = result.tool_calls[i];
      // Results are matched to calls by id, so a call without one is given one from its round and
      // position: the first call of round 2 gets "call_2_0". It is written into the result itself
      // so that the tool message below uses the same id.
      if (call.id.empty()) call.id = "call_" + std::to_string(step) + "_" + std::to_string(i);
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", spaced_json(call.arguments)}}}});
    }
    // Must come before the tool messages: the chat format expects results to follow the assistant
    // message that requested them.
    messages.push_back({{"role", "assistant"}, {"content", result.content}, {"tool_calls", calls}});
    for (const auto& call : result.tool_calls) {
      // Stopping between two calls leaves some calls without a result in `messages`. That has no
      // effect here, because the list is not sent to the model again after this return.
      if (cancelled()) return "";
      Json res = tools::execute_tool(ctx, call.name, call.arguments, extensions);
      std::string text = read_text(res, "output");
      // The error text serves as the result when there is no output, so the model can react to the
      // failure. With neither, it gets NO_OUTPUT and not an empty message.
      if (text.empty()) text = read_text(res, "error");
      messages.push_back({{"role", "tool"},
                          {"tool_call_id", call.id},
                          {"content", text.empty() ? std::string(NO_OUTPUT) : utf8_head(text, TOOL_RESULT_LIMIT)}});
    }
    // Text that accompanies tool calls is commentary, not the answer, so it is sent as a note once
    // the round's tools have run.
    if (!result.content.empty()) emit("assistant_note", {{"text", result.content}, {"agent_id", agent_id}});
  }
}

// ---- Planning ----

Json AgentRun::make_plan(const std::string& text, bool multi) {
  // Without clients the plan comes from heuristic_intent. An intent is a pair of tool and
  // arguments; other shapes leave the plan without steps and with a null intent.
  if (clients.empty()) {
    Json intent = heuristic_intent(text);
    Json plan = {{"goal", text}, {"offline", true}, {"steps", Json::array()}, {"intent", nullptr}};
    if (intent.is_array() && intent.size() == 2) {
      plan["steps"].push_back(
          {{"title", "本地工具：" + text_of(intent[0])}, {"detail", spaced_json(intent[1])}, {"status", "pending"}});
      plan["intent"] = intent;
    }
    return plan;
  }
  Json messages = Json::array({{{"role", "user"}, {"content", planner_prompt(text, multi)}}});
  std::string last_error;
  for (const auto& client : clients) {
    try {
      llm::CompleteOptions o;
      o.temperature = 0.2;
      o.max_tokens = 1200;
      o.run_id = run_id;
      o.cancel = hook.cancel;
      std::string answer = client.complete(messages, o);
      auto stretch = json_stretch(answer, '{', '}');
      // Thrown to reach the catch below, so an answer without usable JSON counts as a failure of
      // this client and the next one is asked.
      if (!stretch) throw std::runtime_error("规划器未返回 JSON");
      Json plan = parse_json(*stretch);  // a decoding failure fails this attempt
      if (!plan.is_object()) throw std::runtime_error("规划器未返回 JSON");
      if (multi) {
        if (!plan.contains("agents") || !plan["agents"].is_array() || plan["agents"].empty())
          throw std::runtime_error("规划器未返回 agents");
        // The prompt asks for 2-4 agents, but a model may return more; the first four are kept, so
        // a list of six loses its last two.
        if (plan["agents"].size() > 4) {
          Json first = Json::array();
          for (size_t i = 0; i < 4; ++i) first.push_back(plan["agents"][i]);
          plan["agents"] = first;
        }
      } else if (!plan.contains("steps")) {
        // Missing steps are tolerated here, unlike missing agents: the run can proceed without
        // them, and execute then adds no step list.
        plan["steps"] = Json::array();
      }
      plan["offline"] = false;
      plan["model"] = client.name();
      return plan;
    } catch (const llm::LLMCancelled&) {
      // Caught ahead of the general handler so that a cancelled run does not go on to ask the next
      // client. execute passes it to finish_failure, which ends the run as cancelled.
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
      emit("notice", {{"level", "silent"}, {"message", "规划模型 " + client.name() + " 失败：" + last_error}});
    }
  }
  // All clients have failed. The plan is marked offline, which makes the single-agent path of
  // execute answer with run_offline, and the last error travels along in the plan.
  Json intent = heuristic_intent(text);
  return {{"goal", text},
          {"offline", true},
          {"steps", Json::array()},
          {"intent", intent.is_array() ? intent : Json()},
          {"error", last_error}};
}

// ---- Ending ----

void AgentRun::finish(const std::string& status, const std::string& answer, const Json& meta_in) {
  // An empty answer changes the status without adding a message to the conversation, which is how
  // cancelled runs end. Values the caller put into the meta are not overwritten.
  if (!answer.empty()) {
    Json meta = meta_in.is_object() ? meta_in : Json::object();
    if (!meta.contains("model")) meta["model"] = used_model_now();
    if (!meta.contains("run_id")) meta["run_id"] = run_id;
    std::string reasoning = trim(reasoning_now());
    if (!reasoning.empty() && !meta.contains("reasoning")) meta["reasoning"] = utf8_head(reasoning, REASONING_LIMIT);
    if (artifacts_before_) {
      Json artifacts = tools::collect_artifacts(root, *artifacts_before_, ctx.artifacts.list(), 60, ctx.allow_outside);
      // Dropping the snapshot means a further finish on this object does not collect the artifacts
      // a second time.
      artifacts_before_.reset();
      if (artifacts.is_array() && !artifacts.empty() && !meta.contains("artifacts")) meta["artifacts"] = artifacts;
    }
    // The message is stored first because the event carries its id. The status is written and
    // announced after that, so whoever reacts to the final status finds the answer in place.
    int64_t message_id = db::add_message(session_id, "assistant", answer, meta);
    emit("assistant_message", {{"message_id", message_id}, {"content", answer}, {"meta", meta}});
  }
  if (hook.on_finish) hook.on_finish(status);
  db::update_run(run_id, status);
  emit("run_status", {{"status", status}});
}

// ---- Execution ----

PromptInputs AgentRun::prompt_inputs() const {
  PromptInputs in;
  in.settings = settings;
  in.mode = mode;
  // Read from the tool context and not from the settings, so the read-only override made in
  // execute shows in the prompt as well.
  in.permission_level = ctx.permission_level;
  if (!clients.empty()) in.active = active_model_of(clients.front());
  in.profile.context_window = context_window;
  in.profile.supports_vision = supports_vision;
  in.profile.compression_threshold = compression_threshold;
  in.extensions = extensions;
  in.root = root;
  return in;
}

HistoryInputs AgentRun::history_inputs(const std::string& text) const {
  HistoryInputs in;
  in.prompt = prompt_inputs();
  in.session = session;
  in.project_id = project_id;
  in.run_prompt = text;
  in.upload_image = hook.upload_image;
  return in;
}

// Expects `settings` to have been reloaded. The clients are not rebuilt, so a changed model
// configuration does not reach a run that already exists.
void AgentRun::apply_settings_to_context() {
  compression_threshold = compression_threshold_of(settings);
  refresh_context_profile();
  tools::apply_settings(ctx, config::settings_view(settings), mode == "readonly");
}

void AgentRun::execute(const std::string& text, bool multi_agent) {
  const double started = now();
  auto elapsed = [&] { return round2(now() - started); };
  bool answered = false;  // finish("done") has run: later failures leave the answer and status alone
  try {
    settings = db::settings_now();
    apply_settings_to_context();
    const bool unrestricted = ctx.permission_level == "unrestricted";
    // Taken before tools can touch the workspace; finish compares against it to find what the run
    // produced.
    artifacts_before_ = tools::workspace_snapshot(root, 6000, ctx.allow_outside);
    // Has to run before history_messages, so that the history starts from the compressed state. It
    // also receives the session record held here.
    compress_context(context_env(), session_id, false, &session);
    emit("run_status", {{"status", "running"}});
    // Must precede history_messages, which puts the level from the context into the system prompt.
    if (mode == "readonly") ctx.permission_level = "readonly";
    if (clients.empty()) emit("notice", {{"level", "info"}, {"message", NO_MODEL_NOTICE}});

    // Records and shows the plan, then waits for the user's decision unless unrestricted. A rejection
    // ends the run as cancelled (with `rejected` and the feedback unless stopped): false then.
    auto plan_approved = [&](const Json& plan, bool multi, const char* rejected) {
      // The plan is stored without touching the run's status, and before the wait, so it is on
      // record while the user decides.
      db::update_run(run_id, std::nullopt, plan);
      emit("plan", {{"plan", plan}, {"multi", multi}, {"auto_approved", unrestricted}});
      if (unrestricted) return true;
      PlanAnswer decision = hook.wait_plan ? hook.wait_plan(run_id, plan) : PlanAnswer{};
      if (decision.approved) return true;
      // Stopping the run while the plan is waiting also arrives here. The text is then empty, so
      // no rejection message is written to the conversation.
      finish("cancelled", cancelled() ? "" : rejected + decision.feedback);
      return false;
    };

    // A read-only run ignores the multi-agent request and continues on the single-agent path
    // below.
    if (multi_agent && mode != "readonly") {
      if (clients.empty()) {
        finish("done", run_offline(text), {{"offline", true}});
        return;
      }
      Json plan = make_plan(text, true);
      if (!plan_approved(plan, true, MULTI_PLAN_REJECTED)) return;
      std::string answer = run_multi(text, plan);
      if (cancelled()) {
        finish("cancelled", "");
      } else {
        finish("done", answer, {{"multi_agent", true}, {"model", used_model_now()}});
      }
      return;
    }

    Json messages = history_messages(history_inputs(text));

    if (mode == "plan") {
      Json plan = make_plan(text, false);
      if (!plan_approved(plan, false, PLAN_REJECTED)) return;
      if (read_flag(plan, "offline") || clients.empty()) {
        finish("done", run_offline(text, plan), {{"offline", true}});
        return;
      }
      // Approval and steps go in as system messages after the history, next to the point where the
      // model continues. An empty step list is left out.
      messages.push_back({{"role", "system"}, {"content", PLAN_APPROVED_NOTE}});
      if (plan.contains("steps") && truthy(plan["steps"]))
        messages.push_back({{"role", "system"}, {"content", "已批准计划：\n" + spaced_json(plan["steps"])}});
    }

    // Reached without a plan in the modes other than "plan"; the plan branch above has already
    // returned when there are no clients.
    if (clients.empty()) {
      std::string answer = run_offline(text);
      finish("done", answer, {{"offline", true}, {"elapsed", elapsed()}});
      return;
    }

    std::string answer = tool_loop(messages);
    // tool_loop returns an empty string when cancelled, so this test must come before finishing as
    // "done".
    if (cancelled()) {
      finish("cancelled", "");
      return;
    }
    finish("done", answer, {{"elapsed", elapsed()}});
    // Set after finish returns. From here on a failure in memory extraction or compression is
    // logged and can no longer turn a delivered answer into an error.
    answered = true;
    maybe_extract_memory(text, answer);
    compress_context(context_env(), session_id, false, &session);
  } catch (...) {
    if (answered) {
      try {
        // Rethrown to recover the type, since `catch (...)` gives no access to the message.
        throw;
      } catch (const std::exception& e) {
        logger()->warn("after-answer step failed: {}", e.what());
      } catch (...) {
        logger()->warn("after-answer step failed");
      }
      return;
    }
    finish_failure(std::current_exception());
  }
}

void AgentRun::finish_failure(const std::exception_ptr& failure) {
  try {
    // Two levels are needed: an exception thrown inside one of the inner handlers is not seen by
    // its siblings, but the outer handler catches it.
    try {
      std::rethrow_exception(failure);
    } catch (const llm::LLMCancelled&) {
      // Cancellation is not reported as a failure, so the answer stays empty and no notice is
      // sent.
      finish("cancelled", "");
    } catch (const llm::LLMError& e) {
      std::string message = e.what();
      emit("notice", {{"level", "error"}, {"message", message}});
      // The failure text is stored as the assistant's message, so the conversation shows why there
      // is no answer; the bare message is kept in the meta under "error".
      finish("error", std::string(MODEL_FAILURE_PREFIX) + "\n\n" + message + MODEL_FAILURE_HINT, {{"error", message}});
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::err, "agent run failed", e);
      emit("notice", {{"level", "error"}, {"message", std::string("运行异常：") + e.what()}});
      finish("error", "运行异常：" + llm::failure_name(e) + ": " + e.what());
    } catch (...) {
      logger()->error("agent run failed: unknown failure");
      emit("notice", {{"level", "error"}, {"message", "运行异常：未知错误"}});
      finish("error", "运行异常：unknown: 未知错误");
    }
  } catch (const std::exception& e) {
    // Ending the run failed too (the store is unavailable): the orchestration's crash path takes over.
    log::with_trace(logger(), spdlog::level::err, "agent run failed while ending", e);
    throw;
  }
}

}  // namespace nimbra::agent
