#pragma once
// Run orchestration: turns a chat message into an agent run on a thread of its own, keeps each run's
// live state (stop flag, plan decision) so the user can steer it, stops runs at once, starts
// scheduled prompts as runs and runs single tools outside any agent run.
//
// Threads: every function may be called from any thread (HTTP workers, the scheduler). RUNS is
// guarded by its own lock, held only for look-ups, insertion and pruning. Run threads are named
// "run-<id>", direct tool threads "tool-<8 hex>"; both are detached and end on their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/approvals.h"
#include "server/frame.h"
#include "tools/context.h"

namespace nimbra::server {

// Live states kept before pruning, and how many of the oldest finished ones a prune removes.
inline constexpr size_t RUNS_LIMIT = 200;
inline constexpr size_t RUNS_PRUNE = 50;

// The live state of one run. A state outlives its run, so late plan decisions and stop requests
// still find it; only states of runs whose thread has ended are ever pruned.
struct RunState {
  std::string run_id;
  std::string session_id;
  std::string project_id;
  std::string mode;
  double created_at = 0;
  // The stop flag: set once by the stop route, never cleared.
  std::atomic<bool> cancel{false};
  // The plan decision the run waits on.
  std::shared_ptr<PlanDecision> plan = std::make_shared<PlanDecision>();

  // True once the run has written (or is about to write) its final status. The stop route checks
  // it, and writes "cancelled", under status_mutex, so it never overwrites a finished run's status.
  std::mutex status_mutex;
  bool finished = false;
  // True once the run's thread is over: only such states may be pruned.
  std::atomic<bool> ended{false};
};

// The state of a run id, or null when RUNS does not hold it.
std::shared_ptr<RunState> find_run(const std::string& run_id);
// Inserts a state; when RUNS then holds more than RUNS_LIMIT states, the RUNS_PRUNE oldest states
// of ended runs (by created_at) are removed. Live runs are never removed.
void insert_run(std::shared_ptr<RunState> state);
size_t run_count();

// A start failure with the message the user sees.
class RunStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The images of a chat message, checked: at most 4 data URLs "data:image/..." of at most 11000000
// characters each, {name (≤ 80 characters, default "image.png"), data}. On failure the list is empty
// and the second member holds the message.
std::pair<Json, std::string> clean_images(const Json& raw);

// The title an untitled conversation takes from its first message: the text trimmed, line breaks as
// spaces, cut to 28 characters; "图片消息（N 张）" when that is empty.
std::string title_from_message(const std::string& text, size_t image_count);

// Checks and stores the message, names an untitled conversation, creates the run record and its
// live state and starts the run thread. {run_id, session_id, project_id, status: "running"}; throws
// RunStartError ("会话不存在", an image error, or the model's "不支持图片输入" message) before
// anything is stored.
Json start_run(const std::string& session_id, const std::string& text, const std::optional<std::string>& mode,
               bool multi_agent, const Json& images = Json::array());

// Records the user's plan decision for a run and wakes it: {ok: true} or {ok: false, "运行不存在"}.
Json approve_plan(const std::string& run_id, bool approved, const std::string& feedback);

// Stops a run at once: stop flag, plan wait released, model streams closed, process trees killed,
// approvals and questions released; a run that has not finished is marked "cancelled". {ok, forced,
// streams, processes, approvals, asks}, or {ok: false, "运行不存在"}.
Json cancel_run(const std::string& run_id);

// Starts a schedule's prompt as a run in a new conversation of its project; the run id, or "" when
// the project is gone (the schedule is then postponed by an hour, status "project-missing"). A start
// failure throws.
std::string schedule_trigger(const Json& schedule);

// The tool context of a tool call made outside an agent run, for the conversation: events carry
// run_id and session_id, approvals and questions go to the broker, audit rows carry the ids. Throws
// std::runtime_error "会话不存在" for an unknown conversation. `stop` defaults to never.
tools::ToolContext tool_context(const std::string& session_id, const std::string& run_id,
                                std::function<bool()> stop = {});

// Runs one tool on a thread of its own (named after the run id, by default "tool-" + 8 hex digits);
// the tool publishes tool_call and tool_result itself. {run_id} at once.
Json run_tool_async(const std::string& session_id, const std::string& name, const Json& args,
                    const std::string& run_id = "");

}  // namespace nimbra::server
