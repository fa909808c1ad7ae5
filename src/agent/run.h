#pragma once
// One run of the agent: a user message of one conversation carried out on the run's own thread.
// `execute` picks the path by work mode (read-only and direct answers go straight to the tool loop,
// plan mode first has the model write a plan the user approves), streams everything through the
// run hooks, and ends with `finish`, which stores the answer and sets the run's status.
//
// The run reaches the outside only through its hooks (the server wires them): this unit never sees
// the event bus, the approvals broker or the HTTP layer.
//
// Threads: an AgentRun is built and executed on the run's thread. In a multi-agent run several tool
// loops of one run share it from pool threads; the fields they change (used_model, reasoning_total,
// the tool context's artifacts) are guarded. The stop flag is set from another thread and read here.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/context_budget.h"
#include "agent/prompt.h"
#include "common/json.h"
#include "llm/client.h"
#include "tools/context.h"
#include "tools/snapshot.h"

namespace nimbra::agent {

// The user's decision on a plan.
struct PlanAnswer {
  bool approved = false;
  std::string feedback;
};

// The only way a run reaches the outside. Every callback may be called from any thread of the run.
struct RunHooks {
  // Publishes an event; the orchestration adds the run's ids.
  EmitFn emit;
  // Blocks until the user allows or denies a step (or the wait ends).
  std::function<tools::Decision(const Json& payload)> request_approval;
  // Blocks until the user decides on the published plan (or the wait ends).
  std::function<PlanAnswer(const std::string& run_id, const Json& plan)> wait_plan;
  // The run's stop flag.
  std::function<bool()> cancel;
  // Optional: blocks until the user answers a question; absent makes the ask tool unavailable.
  std::function<Json(const Json& question)> ask_user;
  // Optional: told the final status just before `finish` writes it, so the orchestration knows the
  // run has ended (a later stop request then leaves the status alone).
  std::function<void(const std::string& status)> on_finish;
  // Optional: the cloud upload that turns a stored image into a public address for the official channel.
  ImageUploader upload_image;
};

// Failure messages and fixed texts of a run that callers and tests refer to.
inline constexpr const char* NO_MODEL_NOTICE = "未配置模型：已切换到离线本地命令模式";
inline constexpr const char* MODEL_FAILURE_PREFIX = "模型调用失败，未能完成任务。失败原因：";

// The planner prompt for a user text (multi-agent team or single-agent steps).
std::string planner_prompt(const std::string& text, bool multi);

// A JSON value written on one line with ", " between items and ": " after keys, non-ASCII
// characters unescaped: the form plans, approved steps and re-sent tool arguments take.
std::string spaced_json(const Json& value);

// The text between the first `open` and the last `close` (both included), or nothing.
std::optional<std::string> json_stretch(const std::string& text, char open, char close);

class AgentRun {
 public:
  // Builds the run from its run record, its conversation record and the hooks: loads the project,
  // reads the settings, builds the tool context and the fallback chain. Throws on store failures
  // (the orchestration ends such a run as an error).
  AgentRun(Json run_record, Json session_record, RunHooks hooks);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Publishes through the hooks, adding run_id when the payload lacks it.
  void emit(const std::string& kind, Json payload = Json::object());

  // One model call through the fallback chain, streaming content and reasoning to the callbacks.
  // Returns the empty cancelled result ({finish_reason: "cancelled"}) when the run was stopped;
  // throws llm::LLMError when every model failed or there is none.
  llm::ChatResult chat_with_fallback(const Json& messages, const Json& tools, const llm::TextCallback& on_delta,
                                     const llm::TextCallback& on_reasoning);

  // Calls the model, runs the tools it asks for and feeds their results back until it answers
  // without tools. `messages` grows in place. Returns the answer, or "" when the run was stopped.
  std::string tool_loop(Json& messages, const std::string& agent_id = "", const std::string& agent_name = "");

  // A plan record for the text: from the first model that writes a usable one, else an offline plan.
  Json make_plan(const std::string& text, bool multi);

  // Stores a non-empty answer with its metadata (model, run id, reasoning, artifacts added), sets
  // the run's status and announces both.
  void finish(const std::string& status, const std::string& answer, const Json& meta = Json::object());

  // Carries the run out. Never lets a failure escape: every failure becomes a stored answer and a
  // run status.
  void execute(const std::string& text, bool multi_agent);

  // ---- Multi-agent team (multi_agent.cpp) ----

  // Runs one agent of the plan (its index numbers it) towards the common goal: its own messages and
  // tool loop, announced by agent_status. The result {id, name, role, task, status, output}; a
  // failure gives status "error". Called on a pool thread.
  Json worker(const Json& agent, size_t index, const std::string& goal);
  // The agent team of an approved multi-agent plan: the independent agents at once, then the
  // dependent ones in order; stores the results and announces agents_complete. The summary answer,
  // or "" when the summary was stopped.
  std::string run_multi(const std::string& text, const Json& plan);

  // ---- Offline command mode (offline.cpp) ----

  // The offline mode's answer for a run without (usable) models: the tool the plan's intent or the
  // text names, run through the gate, or the help text.
  std::string run_offline(const std::string& text, const Json& plan = nullptr);
  // The offline recogniser: [tool name, arguments] for a plain request, or null.
  Json heuristic_intent(const std::string& text);

  // ---- Memory extraction (memory.cpp) ----

  // Learns up to three lasting facts about the user from one exchange and stores them as project
  // memories (setting auto_memory); never fails outward.
  void maybe_extract_memory(const std::string& text, const std::string& answer);

  // ---- State ----

  Json run;
  std::string run_id;
  Json session;
  std::string session_id;
  Json project;  // {} when the project is gone
  std::string project_id;
  std::string root;  // the project's root folder, "." without one
  RunHooks hook;
  Json settings;
  std::string mode;  // the run's mode, else the conversation's, else "plan"
  tools::ToolContext ctx;
  Json models;  // the model records of the fallback chain, active first
  std::vector<llm::LLMClient> clients;
  int64_t context_window = DEFAULT_CONTEXT_WINDOW;
  bool supports_vision = false;
  double compression_threshold = DEFAULT_COMPRESSION_THRESHOLD;
  Json extensions = Json::array();  // enabled extensions, newest installed first

  // Name of the model that answered last, and every reasoning fragment so far (guarded: parallel
  // agents append from pool threads).
  std::string used_model_now() const;
  std::string reasoning_now() const;

  bool cancelled() const;
  // The compressions' view of the run: profile, summarisers bound to the run id and stop flag.
  ContextEnv context_env();
  void refresh_context_profile();
  // What the system prompt and the history are built from, as the run stands now.
  PromptInputs prompt_inputs() const;
  HistoryInputs history_inputs(const std::string& text) const;

 private:
  void set_used_model(const std::string& name);
  void append_reasoning(const std::string& piece);
  void apply_settings_to_context();
  void finish_failure(const std::exception_ptr& failure);

  mutable std::mutex mu_;
  std::string used_model_;
  std::string reasoning_total_;
  std::optional<tools::Snapshot> artifacts_before_;
};

}  // namespace nimbra::agent
