/*
 * Starts agent runs and single tool calls on their own threads and steers the runs while they
 * work. start_run checks the message, stores it with a run record, enters a RunState in the RUNS
 * map and only then starts the thread, so approve_plan and cancel_run can find the run by id. The
 * hooks from make_hooks tie the agent to that state, the event bus and the waits for a person's
 * answer. RUN_LOCK guards the map; a state's status_mutex puts a stop and a finish in order.
 * Schedules also pass through start_run, while a direct tool run gets an id but no RUNS entry.
 */
#include "server/runs.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "agent/context_budget.h"
#include "agent/run.h"
#include "cloud/cloud.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "db/models.h"
#include "db/projects_conversations.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "llm/streams.h"
#include "platform/threads.h"
#include "server/events.h"
#include "tools/command.h"
#include "tools/dispatch.h"

namespace nimbra::server {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.server"); }

constexpr size_t MAX_IMAGES = 4;
// Measured on the data URL's text. Base64 spends four characters on three bytes, so 11000000
// characters hold about 8.25 million bytes, in line with the 8MB named in the refusal.
constexpr size_t MAX_IMAGE_CHARS = 11000000;
constexpr size_t IMAGE_NAME_LIMIT = 80;
constexpr size_t TITLE_LIMIT = 28;
// start_run treats this title as not yet set and replaces it. It must stay equal to the default
// title in add_session, or new conversations keep the default.
constexpr const char* UNTITLED = "新的对话";
constexpr const char* NO_VISION_SUFFIX =
    " 不支持图片输入。请在设置中为该模型启用「多模态」并确认服务商支持视觉，或切换到支持图片的模型。";

// RUNS and RUN_LOCK.
std::mutex RUN_LOCK;
// Created at first use and never destroyed, so a run thread still working at process exit does not
// meet a destroyed map. Callers must hold RUN_LOCK.
std::map<std::string, std::shared_ptr<RunState>>& RUNS() {
  static auto* runs = new std::map<std::string, std::shared_ptr<RunState>>();
  return *runs;
}

// {base..., payload...}: the payload's values win.
Json base_then(const Json& base, const Json& payload) {
  Json out = base;
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = it.value();
  return out;
}

// {payload..., base...}: the base fields win.
Json then_base(const Json& payload, const Json& base) {
  // A payload that is not an object is dropped, but the ids are still sent. As the base wins, a
  // request cannot name a run other than the one it came from.
  Json out = payload.is_object() ? payload : Json::object();
  for (auto it = base.begin(); it != base.end(); ++it) out[it.key()] = it.value();
  return out;
}

using platform::start_named_thread;

// Ends a run whose thread failed outside the run's own failure handling.
void end_crashed_run(RunState& state) {
  {
    // Set before the status is stored: a cancel_run that takes the lock after this sees a finished
    // run and does not write "cancelled" over "error". The inner block frees the lock before the
    // store call and the event.
    std::lock_guard<std::mutex> lock(state.status_mutex);
    state.finished = true;
  }
  try {
    // A store failure is only logged, so the event below still tells clients that the run ended.
    db::update_run(state.run_id, "error");
  } catch (const std::exception& e) {
    logger()->error("could not mark crashed run {}: {}", state.run_id, e.what());
  }
  event("run_status", {{"run_id", state.run_id},
                       {"session_id", state.session_id},
                       {"project_id", state.project_id},
                       {"status", "error"}});
}

// The hooks hold copies of the ids and a shared pointer to the state, so they stay valid after
// this function returns and after the run is pruned from RUNS.
agent::RunHooks make_hooks(const std::shared_ptr<RunState>& state) {
  Json base = {{"run_id", state->run_id}, {"session_id", state->session_id}, {"project_id", state->project_id}};
  agent::RunHooks hooks;
  hooks.emit = [base](const std::string& kind, const Json& payload) { BUS().publish(kind, base_then(base, payload)); };
  hooks.request_approval = [base](const Json& payload) { return request_approval(then_base(payload, base)); };
  hooks.ask_user = [base](const Json& payload) { return request_user_input(then_base(payload, base)); };
  hooks.wait_plan = [](const std::string& run_id, const Json&) {
    auto live = find_run(run_id);
    Json answer = wait_plan(live ? live->plan : nullptr);
    agent::PlanAnswer out;
    // An answer that is not an object, or has no "approved", counts as a rejection.
    out.approved = answer.is_object() && truthy(answer.value("approved", Json(false)));
    out.feedback = read_text(answer, "feedback");
    return out;
  };
  hooks.cancel = [state] { return state->cancel.load(); };
  hooks.upload_image = [](const std::string& data_url, const std::string& name) {
    return cloud::upload_image(data_url, name);
  };
  hooks.on_finish = [state](const std::string&) {
    std::lock_guard<std::mutex> lock(state->status_mutex);
    state->finished = true;
  };
  return hooks;
}

}  // namespace

// ---- RUNS ----

std::shared_ptr<RunState> find_run(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(RUN_LOCK);
  auto it = RUNS().find(run_id);
  // Returns a shared pointer, so the state stays alive for the caller even if insert_run erases
  // the entry once the lock is free.
  return it == RUNS().end() ? nullptr : it->second;
}

void insert_run(std::shared_ptr<RunState> state) {
  std::lock_guard<std::mutex> lock(RUN_LOCK);
  auto& runs = RUNS();
  // std::move is only a cast; the pointer is taken inside the assignment, after the key has been
  // read through it. `state` is empty from here on.
  runs[state->run_id] = std::move(state);
  if (runs.size() <= RUNS_LIMIT) return;
  std::vector<std::pair<double, std::string>> ended;
  // Only runs whose thread has ended may go, so a live run can still be found and stopped, even if
  // the map then stays above RUNS_LIMIT.
  for (const auto& [id, s] : runs)
    if (s->ended.load()) ended.emplace_back(s->created_at, id);
  // Pairs sort by creation time, then id, so the oldest go first: with a RUNS_PRUNE of 2, ended
  // runs created at 5, 2 and 9 would lose 2 and 5.
  std::sort(ended.begin(), ended.end());
  for (size_t i = 0; i < ended.size() && i < RUNS_PRUNE; ++i) runs.erase(ended[i].second);
}

size_t run_count() {
  std::lock_guard<std::mutex> lock(RUN_LOCK);
  return RUNS().size();
}

// ---- Checks ----

std::pair<Json, std::string> clean_images(const Json& raw) {
  // All or nothing: the first bad image returns an empty list and a message, which start_run
  // throws as RunStartError. An empty message means success, also for a missing or empty list.
  Json out = Json::array();
  if (!truthy(raw)) return {out, ""};
  if (!raw.is_array()) return {Json::array(), "图片参数格式无效"};
  if (raw.size() > MAX_IMAGES) return {Json::array(), "一次最多上传 4 张图片"};
  for (const auto& entry : raw) {
    // An entry may be a bare data URL or an object with "name" and "data"; other keys of the
    // object are not kept.
    Json data = entry.is_object() ? entry.value("data", Json()) : entry;
    std::string name = entry.is_object() ? read_text(entry, "name") : "";
    if (name.empty()) name = "image.png";
    if (!data.is_string() || !starts_with(data.get<std::string>(), "data:image/"))
      return {Json::array(), "仅支持 PNG / JPG / WEBP / GIF 图片"};
    const std::string& text = data.get_ref<const std::string&>();
    if (utf8_length(text) > MAX_IMAGE_CHARS) return {Json::array(), "图片 " + name + " 过大，请压缩到 8MB 以内"};
    out.push_back({{"name", utf8_head(name, IMAGE_NAME_LIMIT)}, {"data", text}});
  }
  return {out, ""};
}

std::string title_from_message(const std::string& text, size_t image_count) {
  std::string t = trim(text);
  // The pair is replaced before the single characters, so "a\r\nb" becomes "a b" with one space,
  // not two. The cut to 28 comes last and counts characters, so it does not split one.
  t = replace_all(t, "\r\n", " ");
  t = replace_all(t, "\n", " ");
  t = replace_all(t, "\r", " ");
  t = utf8_head(t, TITLE_LIMIT);
  if (t.empty()) t = "图片消息（" + std::to_string(image_count) + " 张）";
  return t;
}

// ---- Starting a run ----

Json start_run(const std::string& session_id, const std::string& text, const std::optional<std::string>& mode_in,
               bool multi_agent, const Json& images_in) {
  // All refusals come before the first write, so a rejected message changes neither the
  // conversation nor its history.
  Json session = db::get_session(session_id);
  if (!session.is_object()) throw RunStartError("会话不存在");
  auto [images, image_error] = clean_images(images_in);
  if (!image_error.empty()) throw RunStartError(image_error);
  if (!images.empty()) {
    Json model = agent::resolve_active_model(session);
    if (!model.is_object() || !truthy(model.value("supports_vision", Json(false)))) {
      std::string name = read_text(model, "name");
      if (name.empty()) name = read_text(model, "model");
      if (name.empty()) name = "当前模型";
      throw RunStartError(name + NO_VISION_SUFFIX);
    }
  }

  std::string mode = mode_in.value_or("");
  if (mode.empty()) mode = read_text(session, "mode");
  if (mode.empty()) mode = "plan";
  // The mode is saved back, so the next message without one continues in it, and tool_context
  // reads it to decide on read-only.
  db::update_session(session_id, {{"mode", mode}});

  Json meta = {{"kind", "user"}};
  if (!images.empty()) meta["images"] = images;
  db::add_message(session_id, "user", text, meta);

  std::string title = read_text(session, "title");
  if (title.empty() || title == UNTITLED)
    db::update_session(session_id, {{"title", title_from_message(text, images.size())}});

  std::string project_id = read_text(session, "project_id");
  Json run = db::create_run(session_id, project_id, mode, text);
  std::string run_id = read_text(run, "id");

  auto state = std::make_shared<RunState>();
  state->run_id = run_id;
  state->session_id = session_id;
  state->project_id = project_id;
  state->mode = mode;
  state->created_at = now();
  // The state must be in the map before the thread starts, because the wait_plan hook looks the
  // run up by id and would pass a null plan if it were not there.
  insert_run(state);

  agent::RunHooks hooks = make_hooks(state);
  // The thread is named after the run id itself ("run-" + 10 hex digits), which fits the system's
  // 15-character limit on thread names.
  start_named_thread(run_id, [state, run, session, hooks, text, multi_agent] {
    try {
      // Read again because `session` was loaded before the mode and title were written; the older
      // copy serves only if the record is gone.
      Json fresh = db::get_session(state->session_id);
      agent::AgentRun agent_run(run, fresh.is_object() ? fresh : session, hooks);
      agent_run.execute(text, multi_agent);
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::err, "run crashed", e);
      end_crashed_run(*state);
    } catch (...) {
      logger()->error("run crashed: unknown failure");
      end_crashed_run(*state);
    }
    // Set last and outside the try, so it also holds after a crash. From here on insert_run may
    // prune the run.
    state->ended = true;
  });

  return {{"run_id", run_id}, {"session_id", session_id}, {"project_id", project_id}, {"status", "running"}};
}

// ---- Steering ----

Json approve_plan(const std::string& run_id, bool approved, const std::string& feedback) {
  auto state = find_run(run_id);
  if (!state) return {{"ok", false}, {"error", "运行不存在"}};
  state->plan->decide(approved, feedback);
  db::add_audit("plan", run_id, approved ? "计划批准" : "计划拒绝", "ok", state->session_id, state->project_id);
  return {{"ok", true}};
}

Json cancel_run(const std::string& run_id) {
  auto state = find_run(run_id);
  if (!state) return {{"ok", false}, {"error", "运行不存在"}};
  // Whether the run had finished is decided before anything is released: releasing the plan wait or a
  // stream lets the run finish "cancelled" on its own, and the stop must still be recorded then. A run
  // that had already finished keeps its status; its own finish waits for this lock, so it comes after.
  bool marked = false;
  {
    std::lock_guard<std::mutex> lock(state->status_mutex);
    state->cancel = true;
    if (!state->finished) {
      db::update_run(run_id, "cancelled");
      marked = true;
    }
  }
  // The lock is free by now, which the run needs in order to finish once it wakes. The plan wait,
  // model streams, processes and open questions are let go one by one, since the run may be held
  // up in any of them.
  state->plan->release();
  size_t streams = llm::close_run_streams(run_id);
  int processes = tools::kill_run_processes(run_id);
  Released released = release_run(run_id);
  // A run that had already finished gets no event, though its leftovers are still released and the
  // answer is still ok.
  if (marked)
    event("run_status", {{"run_id", run_id},
                         {"session_id", state->session_id},
                         {"project_id", state->project_id},
                         {"status", "cancelled"}});
  return {{"ok", true},
          {"forced", true},
          {"streams", streams},
          {"processes", processes},
          {"approvals", released.approvals},
          {"asks", released.asks}};
}

// ---- Schedules ----

std::string schedule_trigger(const Json& schedule) {
  std::string schedule_id = read_text(schedule, "id");
  std::string project_id = read_text(schedule, "project_id");
  Json project = project_id.empty() ? Json() : db::get_project(project_id);
  if (!project.is_object()) {
    // Without its project the schedule is put off by 3600 seconds, from 1000 to 4600 for example,
    // and the empty return value tells the caller that no run was started.
    db::update_schedule(schedule_id, {{"last_status", "project-missing"}, {"next_run", now() + 3600}});
    return "";
  }
  std::string name = read_text(schedule, "name");
  Json session = db::create_session(project_id, "定时 · " + name, "auto");
  Json started = start_run(read_text(session, "id"), read_text(schedule, "prompt"), std::string("auto"), false);
  std::string run_id = read_text(started, "run_id");
  event("notification", {{"level", "info"}, {"title", "定时任务已触发"}, {"message", name + " → " + run_id}});
  return run_id;
}

// ---- Direct tool runs ----

tools::ToolContext tool_context(const std::string& session_id, const std::string& run_id, std::function<bool()> stop) {
  Json session = db::get_session(session_id);
  if (!session.is_object()) throw std::runtime_error("会话不存在");
  std::string project_id = read_text(session, "project_id");
  Json project = project_id.empty() ? Json() : db::get_project(project_id);
  std::string root = project.is_object() ? read_text(project, "root") : "";

  tools::ToolContext ctx;
  ctx.root = root.empty() ? "." : root;
  ctx.session_id = session_id;
  ctx.project_id = project_id;
  // Events and approval requests carry the run and session ids, and a question to the user carries
  // the project id too. then_base lets these ids win over the payload's.
  Json two = {{"run_id", run_id}, {"session_id", session_id}};
  Json three = {{"run_id", run_id}, {"session_id", session_id}, {"project_id", project_id}};
  ctx.emit = [two](const std::string& kind, const Json& payload) { BUS().publish(kind, then_base(payload, two)); };
  ctx.request_approval = [two](const Json& payload) { return request_approval(then_base(payload, two)); };
  ctx.audit = [session_id, project_id](const std::string& action, const std::string& target, const std::string& detail,
                                       const std::string& status) {
    db::add_audit(action, target, detail, status, session_id, project_id);
  };
  ctx.ask_user = [three](const Json& payload) { return request_user_input(then_base(payload, three)); };
  tools::apply_settings(ctx, db::current_settings(), read_text(session, "mode") == "readonly");
  ctx.run_id = run_id;
  // Without a stop function a constant "no" is stored, so tools can call `cancelled` without
  // testing whether it is set.
  ctx.cancelled = stop ? std::move(stop) : std::function<bool()>([] { return false; });
  return ctx;
}

Json run_tool_async(const std::string& session_id, const std::string& name, const Json& args,
                    const std::string& run_id_in) {
  std::string run_id = run_id_in.empty() ? "tool-" + random_hex(8) : run_id_in;
  start_named_thread(run_id, [session_id, name, args, run_id] {
    try {
      // Built inside the thread, so a missing conversation is not thrown at the caller, who
      // already has the id, but arrives as a failed tool_result event under that id.
      tools::ToolContext ctx = tool_context(session_id, run_id);
      tools::execute_tool(ctx, name, args.is_object() ? args : Json::object());
    } catch (const std::exception& e) {
      log::with_trace(logger(), spdlog::level::err, "direct tool failed", e);
      event("tool_result", {{"run_id", run_id}, {"name", name}, {"ok", false}, {"output", ""}, {"error", e.what()}});
    } catch (...) {
      // A failure of no known kind must not end the process from a detached thread.
      logger()->error("direct tool failed: unknown failure");
      event("tool_result", {{"run_id", run_id}, {"name", name}, {"ok", false}, {"output", ""}, {"error", "未知错误"}});
    }
  });
  return {{"run_id", run_id}};
}

}  // namespace nimbra::server
