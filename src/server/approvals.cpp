// Pending approvals, questions and plan decisions: tables guarded by their own locks, waits on
// per-request condition variables, audit rows and the "remember" settings change outside the locks.
#include "server/approvals.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/ids.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "db/records.h"
#include "db/settings_store.h"
#include "server/events.h"

namespace nimbra::server {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.server"); }

// An audit row that never fails the waiting run: the decision stands even when the store does not.
void audit(const std::string& action, const std::string& target, const std::string& detail, const std::string& status,
           const Json& request) {
  try {
    db::add_audit(action, target, detail, status, strict_text(request, "session_id"),
                  strict_text(request, "project_id"), "agent");
  } catch (const std::exception& e) {
    logger()->warn("audit write failed for {}: {}", action, e.what());
  }
}

std::chrono::milliseconds env_bound(const char* name, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  char* end = nullptr;
  double seconds = std::strtod(raw, &end);
  // The negated test also rejects NaN. Unset, empty, unparsable, zero and negative values all give
  // the fallback, while "1.5" becomes 1500 ms after rounding to the nearest millisecond.
  if (end == raw || !(seconds > 0)) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// `request` plus id and created_at: what the front end receives in the event.
Json announced(const Json& request, const std::string& id) {
  Json payload = request.is_object() ? request : Json::object();
  // Written after the copy, so an id or created_at already in the request is replaced by the
  // broker's own.
  payload["id"] = id;
  payload["created_at"] = now();
  return payload;
}

// id followed by the request's keys, as the pending lists show it.
Json listed(const std::string& id, const Json& request) {
  Json item = Json::object();
  item["id"] = id;
  if (request.is_object()) {
    for (auto it = request.begin(); it != request.end(); ++it) {
      // A request's own id must not overwrite the broker's, which is the one that decide_approval
      // and answer_user_input look up.
      if (it.key() == "id" || it.key() == "created_at") continue;
      item[it.key()] = it.value();
    }
  }
  return item;
}

// Adds a gate kind to the settings' auto_approve list, kept sorted and without repeats.
void remember_kind(const std::string& kind) {
  db::update_settings_view([&](config::Settings& settings) {
    // The set does the sorting and the removal of repeats: a stored list of "b", "a" with "a"
    // added is written back as "a", "b".
    std::set<std::string> kinds(settings.auto_approve.begin(), settings.auto_approve.end());
    kinds.insert(kind);
    settings.auto_approve.assign(kinds.begin(), kinds.end());
  });
}

}  // namespace

// One pending approval, shared between the approvals_ list and the waiting thread, so it outlives
// its removal from the list. After registration the changing fields are read and written only
// under approval_lock_. fired is the wait's condition and goes from false to true once.
struct ApprovalBroker::Approval {
  std::string id;
  Json request;
  std::condition_variable cv;
  bool fired = false;
  std::string decision;  // "" until answered, then "allow" or "deny"
  std::string reason;
};

// The counterpart of Approval for questions, with ask_lock_ as its guard. An empty answer does not
// mean unanswered, since a stop also leaves it empty; fired is what tells the two apart.
struct ApprovalBroker::Ask {
  std::string id;
  Json request;
  std::condition_variable cv;
  bool fired = false;
  std::string answer;
  std::string via;
};

WaitBounds WaitBounds::from_env() {
  WaitBounds b;
  b.approval = env_bound("NIMBRA_TEST_APPROVAL_TIMEOUT", b.approval);
  b.ask = env_bound("NIMBRA_TEST_ASK_TIMEOUT", b.ask);
  b.plan = env_bound("NIMBRA_TEST_PLAN_TIMEOUT", b.plan);
  return b;
}

// ---- Plan decisions ----

void PlanDecision::decide(bool approved, const std::string& feedback) {
  {
    // There is no check for an earlier decision, so the latest one before the wait wins: a stop
    // that follows an approval turns it into a refusal if the run has not yet consumed it.
    std::lock_guard<std::mutex> lock(mutex_);
    approved_ = approved;
    feedback_ = feedback;
    fired_ = true;
  }
  cv_.notify_all();
}

void PlanDecision::release() { decide(false, "用户已停止"); }

std::optional<Json> PlanDecision::wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before blocking, so a decision made earlier returns at once, and
  // spurious wake-ups do not end the wait.
  bool fired = cv_.wait_for(lock, bound, [&] { return fired_; });
  // Cleared under the same lock as the check, so a decision arriving after this wait is kept for
  // the next one.
  fired_ = false;  // the next wait needs a fresh decision
  if (!fired) return std::nullopt;
  return Json{{"approved", approved_}, {"feedback", feedback_}};
}

// ---- The broker ----

ApprovalBroker::ApprovalBroker(PublishFn publish, WaitBounds bounds) : publish_(std::move(publish)), bounds_(bounds) {}

void ApprovalBroker::set_bounds(WaitBounds bounds) {
  std::lock_guard<std::mutex> lock(bounds_mutex_);
  bounds_ = bounds;
}

WaitBounds ApprovalBroker::bounds() const {
  std::lock_guard<std::mutex> lock(bounds_mutex_);
  return bounds_;
}

tools::Decision ApprovalBroker::request_approval(const Json& request) {
  auto rec = std::make_shared<Approval>();
  rec->id = new_id("ap-", 10);
  rec->request = request.is_object() ? request : Json::object();
  // Read once per request: a later set_bounds does not change a wait that has already taken its
  // bound.
  const auto bound = bounds().approval;
  {
    // Registered before it is published, because an answer can come as soon as the event is out
    // and must find the record in the list.
    std::lock_guard<std::mutex> lock(approval_lock_);
    approvals_.push_back(rec);
  }
  // Called without the lock, so a slow subscriber does not block other approvals, and the callback
  // may itself call into the broker.
  if (publish_) publish_("approval", announced(rec->request, rec->id));

  bool timed_out = false;
  std::string decision, reason;
  {
    std::unique_lock<std::mutex> lock(approval_lock_);
    // The deadline is taken after publishing, so time spent there does not shorten the user's
    // wait. The steady clock keeps changes of the system time from stretching or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool fired = rec->cv.wait_until(lock, deadline, [&] { return rec->fired; });
    // Removal shares the lock with the timeout check, so a decision either lands before this point
    // (and counts) or finds the record gone (and is refused).
    std::erase(approvals_, rec);
    timed_out = !fired;
    // Copied out under the lock, so the audit's store write below runs without holding up other
    // requests.
    decision = rec->decision;
    reason = rec->reason;
  }

  const std::string title = strict_text(rec->request, "title");
  if (timed_out) {
    audit("approval", title, "等待用户审批超时", "timeout", rec->request);
    return {false, "等待审批超时"};
  }
  // Anything but an exact "allow" refuses the step. A stop arrives here as "deny" with its own
  // reason and is audited as denied, not as a timeout.
  bool allowed = decision == "allow";
  audit("approval", title, reason, allowed ? "approved" : "denied", rec->request);
  return {allowed, reason};
}

Json ApprovalBroker::decide_approval(const std::string& id, const std::string& decision, bool remember) {
  Json request;
  {
    std::lock_guard<std::mutex> lock(approval_lock_);
    auto it = std::find_if(approvals_.begin(), approvals_.end(), [&](const auto& r) { return r->id == id; });
    // A decided or released approval counts as gone: a stop's denial is never turned into an allow.
    if (it == approvals_.end() || (*it)->fired) return {{"ok", false}, {"error", "审批请求不存在或已过期"}};
    // Checked before the record is touched, so a wrong value leaves the approval pending and a
    // valid decision can still follow.
    if (decision != "allow" && decision != "deny") return {{"ok", false}, {"error", "decision 必须是 allow / deny"}};
    Approval& rec = **it;
    rec.decision = decision;
    rec.reason = decision == "allow" ? "用户批准" : "用户拒绝";
    rec.fired = true;
    rec.cv.notify_all();
    // Copied while locked, since the remember step below needs the request after the waiting
    // thread may have removed the record.
    request = rec.request;
  }
  // Runs after the run has been woken and outside the lock. A failed settings write is only
  // logged: the approval stands and the caller still gets ok.
  if (remember && decision == "allow") {
    std::string kind = strict_text(request, "kind");
    // A command approval is never remembered: each command is judged on its own.
    if (!kind.empty() && kind != "exec") {
      try {
        remember_kind(kind);
      } catch (const std::exception& e) {
        logger()->warn("remembering approval kind {} failed: {}", kind, e.what());
      }
    }
  }
  return {{"ok", true}};
}

Json ApprovalBroker::pending_approvals() const {
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(approval_lock_);
  for (const auto& rec : approvals_)
    if (!rec->fired) list.push_back(listed(rec->id, rec->request));
  return list;
}

// Follows the same order as request_approval: register, publish without the lock, wait, remove
// under the lock, then audit. The two kinds use separate lists and locks, so a question never
// holds up an approval.
Json ApprovalBroker::request_user_input(const Json& question) {
  auto rec = std::make_shared<Ask>();
  rec->id = new_id("ask-", 10);
  rec->request = question.is_object() ? question : Json::object();
  const auto bound = bounds().ask;
  {
    std::lock_guard<std::mutex> lock(ask_lock_);
    asks_.push_back(rec);
  }
  if (publish_) publish_("ask_user", announced(rec->request, rec->id));

  bool timed_out = false;
  std::string answer, via;
  {
    std::unique_lock<std::mutex> lock(ask_lock_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool fired = rec->cv.wait_until(lock, deadline, [&] { return rec->fired; });
    // Done under the lock that answer_user_input takes, so an answer is either included in this
    // result or refused as ended; none is accepted and then lost.
    std::erase(asks_, rec);
    timed_out = !fired;
    answer = rec->answer;
    via = rec->via;
  }

  const std::string target = utf8_head(strict_text(rec->request, "question"), 200);
  // Only a passed bound gives the timeout key. A stopped run takes the path below instead and
  // returns answer "" with via "cancelled".
  if (timed_out) {
    audit("ask", target, "等待用户回答超时", "timeout", rec->request);
    return {{"answer", ""}, {"timeout", true}};
  }
  audit("ask", target, "已收到用户回答", "ok", rec->request);
  return {{"answer", answer}, {"via", via}};
}

Json ApprovalBroker::answer_user_input(const std::string& id, const std::string& answer, const std::string& via) {
  std::lock_guard<std::mutex> lock(ask_lock_);
  auto it = std::find_if(asks_.begin(), asks_.end(), [&](const auto& r) { return r->id == id; });
  // A question takes one answer; a second one (or one after a stop) finds it ended.
  if (it == asks_.end() || (*it)->fired) return {{"ok", false}, {"error", "该提问已结束或不存在"}};
  Ask& rec = **it;
  rec.answer = trim(answer);
  rec.via = via;
  rec.fired = true;
  rec.cv.notify_all();
  return {{"ok", true}};
}

Json ApprovalBroker::pending_asks() const {
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(ask_lock_);
  for (const auto& rec : asks_)
    if (!rec->fired) list.push_back(listed(rec->id, rec->request));
  return list;
}

Json ApprovalBroker::wait_plan(const std::shared_ptr<PlanDecision>& decision) const {
  // A missing decision object counts as a refusal, as does a timeout, so the run goes on only
  // after an explicit approval.
  if (!decision) return {{"approved", false}, {"feedback", "运行已结束"}};
  std::optional<Json> got = decision->wait(bounds().plan);
  if (!got) return {{"approved", false}, {"feedback", "等待计划审批超时"}};
  return *got;
}

// Wakes the run's waiting threads by answering for the user. The two locks are taken one after the
// other, never nested. Plan decisions are not covered, since the broker does not hold them;
// PlanDecision::release does that part.
Released ApprovalBroker::release_run(const std::string& run_id) {
  Released out;
  {
    std::lock_guard<std::mutex> lock(approval_lock_);
    for (const auto& rec : approvals_) {
      // Requests that are already decided are skipped, so an earlier allow stands and is not
      // counted.
      if (rec->fired || strict_text(rec->request, "run_id") != run_id) continue;
      rec->decision = "deny";
      rec->reason = "用户已停止运行";
      // The record is only marked here. Its own waiting thread erases it, which also keeps this
      // loop's iterators valid.
      rec->fired = true;
      rec->cv.notify_all();
      ++out.approvals;
    }
  }
  {
    std::lock_guard<std::mutex> lock(ask_lock_);
    for (const auto& rec : asks_) {
      if (rec->fired || strict_text(rec->request, "run_id") != run_id) continue;
      rec->answer = "";
      rec->via = "cancelled";
      rec->fired = true;
      rec->cv.notify_all();
      ++out.asks;
    }
  }
  return out;
}

// ---- The process-wide broker ----

ApprovalBroker& BROKER() {
  // Built on the first call, when the environment bounds are read; changes to those variables
  // afterwards have no effect, though set_bounds still works.
  static ApprovalBroker broker([](const std::string& kind, const Json& payload) { event(kind, payload); },
                               WaitBounds::from_env());
  return broker;
}

// A request and its answer must meet in the same broker, so these plain functions all go through
// BROKER(). A broker made separately does not see their requests.
tools::Decision request_approval(const Json& request) { return BROKER().request_approval(request); }
Json decide_approval(const std::string& id, const std::string& decision, bool remember) {
  return BROKER().decide_approval(id, decision, remember);
}
Json request_user_input(const Json& question) { return BROKER().request_user_input(question); }
Json answer_user_input(const std::string& id, const std::string& answer, const std::string& via) {
  return BROKER().answer_user_input(id, answer, via);
}
Json wait_plan(const std::shared_ptr<PlanDecision>& decision) { return BROKER().wait_plan(decision); }
Released release_run(const std::string& run_id) { return BROKER().release_run(run_id); }

}  // namespace nimbra::server
