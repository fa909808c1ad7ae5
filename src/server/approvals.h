#pragma once
// The meeting point between a run's thread and the user: approvals of sensitive tool steps, questions
// the model puts to the user, and plan decisions. The run's thread registers a request, publishes it
// on the event bus and blocks (bounded, on a condition variable); an HTTP handler thread answers it
// and wakes the run. Every approval and question ends with an audit row.
//
// Threads:
//   request_approval, request_user_input, wait_plan      run threads only (they block; never an HTTP worker)
//   decide_approval, answer_user_input, pending_*         HTTP handler threads (they only signal)
//   release_run, PlanDecision::decide / release           the stop and plan routes' threads
// Everything here may be called from any number of threads at once.
//
// Lower units never include this header: the run orchestration hands the free functions below to
// tools and agent as callbacks (tools::ToolContext::ApprovalFn and AskFn fit them as they are).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/frame.h"
#include "tools/context.h"

namespace nimbra::server {

// How long each kind of wait lasts before it gives up.
struct WaitBounds {
  std::chrono::milliseconds approval{std::chrono::seconds(900)};
  std::chrono::milliseconds ask{std::chrono::seconds(1800)};
  std::chrono::milliseconds plan{std::chrono::seconds(1800)};

  // The defaults, each overridden by a positive number of seconds (fractions allowed) in
  // NIMBRA_TEST_APPROVAL_TIMEOUT, NIMBRA_TEST_ASK_TIMEOUT or NIMBRA_TEST_PLAN_TIMEOUT. Test use only.
  static WaitBounds from_env();
};

// The plan decision of one live run. The run orchestration keeps one per run state (shared, so a
// waiting run keeps it even when the state is pruned); the approve and stop routes decide, the run's
// thread waits. A decision made before the run waits stays set and is seen by the next wait at once;
// each wait consumes it.
class PlanDecision {
 public:
  // Sets approved and feedback, then fires the signal. Any thread.
  void decide(bool approved, const std::string& feedback);
  // The stop's decision: not approved, feedback "用户已停止". Any thread.
  void release();
  // Blocks up to `bound` for a decision: {approved, feedback}, or nothing on timeout. Leaves the
  // signal unset either way. Run thread.
  std::optional<Json> wait(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
  bool approved_ = false;
  std::string feedback_;
};

// Counts of what a stop released.
struct Released {
  int64_t approvals = 0;
  int64_t asks = 0;
};

// The pending approvals and questions of the process (one instance, BROKER(); tests make their own).
class ApprovalBroker {
 public:
  // Publishes one event (kind, payload); the process-wide broker publishes on BUS.
  using PublishFn = std::function<void(const std::string& kind, const Json& payload)>;

  explicit ApprovalBroker(PublishFn publish, WaitBounds bounds = {});
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // Replaces the time bounds for waits that start afterwards. Any thread.
  void set_bounds(WaitBounds bounds);
  WaitBounds bounds() const;

  // Run thread. Registers the request (the gate's payload: kind, title, detail, dangerous, run_id,
  // session_id, project_id, extras), publishes `approval` with id and created_at, and blocks until it
  // is decided, released by a stop, or the bound passes (then {false, "等待审批超时"}). Audited.
  tools::Decision request_approval(const Json& request);

  // HTTP thread. Decides a pending approval: {ok: true} or {ok: false, error}. The first decision
  // wins; once an approval is decided or released, later ones are refused as absent. With `remember`
  // an allowed non-"exec" kind joins the settings' auto_approve.
  Json decide_approval(const std::string& id, const std::string& decision, bool remember = false);

  // Undecided approvals, oldest first: id followed by the request's keys. Any thread.
  Json pending_approvals() const;

  // Run thread. Registers the question ({question, options, context, run_id, session_id,
  // project_id}), publishes `ask_user` with id and created_at, and blocks until answered, released or
  // the bound passes: {answer, via} or {answer: "", timeout: true}. Audited.
  Json request_user_input(const Json& question);

  // HTTP thread. Answers a pending question (trimmed answer): {ok: true} or {ok: false, error}. A
  // question takes one answer; later ones are refused as ended.
  Json answer_user_input(const std::string& id, const std::string& answer, const std::string& via = "");

  // Unanswered questions, oldest first: id followed by the request's keys. Any thread.
  Json pending_asks() const;

  // Run thread. Waits for the run's plan decision: {approved, feedback}; a run that is no longer
  // live (null) gives {false, "运行已结束"}, a timeout {false, "等待计划审批超时"}.
  Json wait_plan(const std::shared_ptr<PlanDecision>& decision) const;

  // The stop route's thread. Denies every undecided approval of the run ("用户已停止运行") and
  // answers every unanswered question of it with "" via "cancelled", waking their threads.
  Released release_run(const std::string& run_id);

  struct Approval;
  struct Ask;

 private:
  PublishFn publish_;
  mutable std::mutex bounds_mutex_;
  WaitBounds bounds_;
  // APPROVAL_LOCK guards approvals_, ASK_LOCK guards asks_; never both at once, never while calling out.
  mutable std::mutex approval_lock_;
  std::vector<std::shared_ptr<Approval>> approvals_;  // insertion order = oldest first
  mutable std::mutex ask_lock_;
  std::vector<std::shared_ptr<Ask>> asks_;
};

// The process-wide broker: publishes on BUS, bounds from WaitBounds::from_env() (read once).
ApprovalBroker& BROKER();

// BROKER()'s operations as plain functions, shaped for the run hooks and tool context callbacks.
tools::Decision request_approval(const Json& request);
Json decide_approval(const std::string& id, const std::string& decision, bool remember = false);
Json request_user_input(const Json& question);
Json answer_user_input(const std::string& id, const std::string& answer, const std::string& via = "");
Json wait_plan(const std::shared_ptr<PlanDecision>& decision);
Released release_run(const std::string& run_id);

// POST /api/approvals/{aid}, GET /api/approvals/pending, POST /api/asks/{aid}, GET /api/asks/pending
// over the given broker (routes_approvals() uses BROKER()).
RouteTable approval_routes(ApprovalBroker& broker);

}  // namespace nimbra::server
