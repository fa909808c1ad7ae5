/*
 * Runs the agents of a plan and merges their outputs into one answer. run_multi splits the agents
 * by dependency, runs the independent ones in parallel on an AgentPool, then the dependent ones
 * singly, each with the earlier results added to its task. Each worker announces its start and end
 * and turns a failure of its tool loop into an ordinary result with status "error", so the rest of
 * the team carries on. The collected results are stored, announced without their outputs and given
 * to the clients in turn for a summary, with a plain listing as the last resort.
 */
#include "agent/multi_agent.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/prompt.h"
#include "agent/run.h"
#include "common/log.h"
#include "common/text.h"
#include "db/projects_conversations.h"

namespace nimbra::agent {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbra.agent"); }

constexpr size_t STATUS_OUTPUT_LIMIT = 4000;
constexpr size_t PRIOR_LIMIT = 4000;
constexpr size_t SUMMARY_DETAILS_LIMIT = 12000;
constexpr size_t ANSWER_DETAILS_LIMIT = 8000;
constexpr const char* FAILED_PREFIX = "执行失败：";
constexpr const char* SUMMARY_INSTRUCTION =
    "你是多智能体团队的汇总者。基于各成员结果，输出面向用户的最终交付说明：完成了什么、关键证据、仍存在的风险。"
    "不要重复冗长细节，禁止编造未出现的结果。";

// A fixed number of threads working off one queue. The destructor lets queued jobs finish and joins
// every thread, so jobs may refer to the caller's locals. The threads keep the creating thread's name
// (the run's), so they show up as the run's threads.
class AgentPool {
 public:
  explicit AgentPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~AgentPool() {
    {
      // The flag is set under the mutex so that a worker cannot miss it between testing its wait
      // condition and going to sleep.
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    // Joining has to follow the notification and happen outside the lock, since the workers need
    // the mutex to wake and drain the queue.
    for (auto& t : threads_) t.join();
  }
  AgentPool(const AgentPool&) = delete;
  AgentPool& operator=(const AgentPool&) = delete;

  std::future<Json> submit(std::function<Json()> job) {
    std::packaged_task<Json()> task(std::move(job));
    // The future is taken before the task moves into the queue, because a worker may pick the task
    // up as soon as the lock is released.
    std::future<Json> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done;
  }

 private:
  void work() {
    while (true) {
      std::packaged_task<Json()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Waking with an empty queue means the pool is closing. While jobs remain, the thread goes
        // on taking them even after closing_ is set.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released; otherwise the agents would work one at a time and submit
      // would block meanwhile.
      task();  // a failure is kept in the task's future
    }
  }

  // Guards queue_ and closing_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Json()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// ---- Texts ----

std::string agent_id(size_t index) { return "agent-" + std::to_string(index); }

std::string agent_name(const Json& agent, size_t index) {
  // The display name counts from 1 while the id counts from 0: an unnamed agent at index 0 is
  // "Agent 1" with the id "agent-0".
  std::string name = read_text(agent, "name");
  return name.empty() ? "Agent " + std::to_string(index + 1) : name;
}

bool agent_depends(const Json& agent) { return read_flag(agent, "depends_on"); }

std::string agent_system_message(const std::string& system_prompt, const std::string& name, const std::string& role) {
  return system_prompt + "\n\n你是多智能体团队中的「" + name + "」，职责：" + role +
         "。只负责你的子任务，完成后给出简洁、可验证的结果，不要重复他人的工作。";
}

std::string agent_task_message(const std::string& goal, const std::string& task) {
  return "团队总目标：" + goal + "\n\n你的子任务：" + task;
}

std::string dependent_task(const std::string& task, const Json& results) {
  std::vector<std::string> prior;
  for (const auto& r : results) prior.push_back("[" + read_text(r, "name") + "] " + read_text(r, "output"));
  // The limit covers the joined results only, so the agent's own task is kept whole. The cut falls
  // at the end, which means the latest results are lost first.
  return task + "\n\n前置智能体结果：\n" + utf8_head(join(prior, "\n\n"), PRIOR_LIMIT);
}

std::string team_details(const Json& results) {
  std::vector<std::string> parts;
  for (const auto& r : results)
    parts.push_back("### " + read_text(r, "name") + "（" + read_text(r, "role") + "）" + "\n" +
                    read_text(r, "output"));
  return join(parts, "\n\n");
}

std::string team_summary_prompt(const std::string& details) {
  return std::string(SUMMARY_INSTRUCTION) + "\n\n" + utf8_head(details, SUMMARY_DETAILS_LIMIT);
}

std::string team_fallback_answer(const std::string& details) { return "## 多智能体汇总\n\n" + details; }

// ---- The team ----

Json AgentRun::worker(const Json& agent, size_t index, const std::string& goal) {
  const std::string id = agent_id(index);
  const std::string name = agent_name(agent, index);
  const std::string role = read_text(agent, "role");
  const std::string task = read_text(agent, "task");
  emit("agent_status", {{"agent_id", id}, {"name", name}, {"status", "running"}, {"role", role}, {"progress", 0}});
  std::string status = "done";
  std::string output;
  // Nothing thrown in here leaves the worker: the text of the failure becomes the output, which
  // dependent agents and the summary then read like any other.
  try {
    const std::string system = agent_system_message(system_prompt(prompt_inputs()), name, role);
    Json messages = Json::array(
        {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", agent_task_message(goal, task)}}});
    output = tool_loop(messages, id, name);
  } catch (const std::exception& e) {
    logger()->warn("agent {} of run {} failed: {}", id, run_id, e.what());
    status = "error";
    output = std::string(FAILED_PREFIX) + e.what();
  } catch (...) {
    logger()->warn("agent {} of run {} failed", id, run_id);
    status = "error";
    output = std::string(FAILED_PREFIX) + "未知错误";
  }
  // Only the event carries a shortened output; the record returned below keeps it in full.
  emit("agent_status", {{"agent_id", id},
                        {"name", name},
                        {"status", status},
                        {"role", role},
                        {"progress", 100},
                        {"output", utf8_head(output, STATUS_OUTPUT_LIMIT)}});
  return {{"id", id}, {"name", name}, {"role", role}, {"task", task}, {"status", status}, {"output", output}};
}

std::string AgentRun::run_multi(const std::string& text, const Json& plan) {
  const Json agents =
      plan.is_object() && plan.contains("agents") && plan["agents"].is_array() ? plan["agents"] : Json::array();
  // These point into the local array above, which is const and outlives both lists, so the
  // pointers stay valid.
  std::vector<const Json*> independent, dependent;
  for (const auto& a : agents) (agent_depends(a) ? dependent : independent).push_back(&a);

  Json results = Json::array();
  {
    // The pool has one to four threads: no agents still gives one, and six agents give four, with
    // the other two waiting in the queue.
    AgentPool pool(std::min(MAX_AGENTS, std::max<size_t>(1, agents.size())));
    // Numbers the agents in the order they are started, not in plan order. If the plan lists a
    // dependent agent A before an independent B, B becomes agent-0 and A agent-1.
    size_t index = 0;
    std::vector<std::future<Json>> running;
    for (const Json* a : independent) {
      size_t i = index++;
      // The pointer and the index are copied into the job because both change with the next turn
      // of the loop. The text is taken by reference, which holds because the pool is joined before
      // run_multi returns.
      running.push_back(pool.submit([this, a, i, &text] { return worker(*a, i, text); }));
    }
    // Waiting in submission order keeps the results in a fixed order whichever agent finishes
    // first. It also completes the independent group before a dependent agent starts.
    for (auto& r : running) results.push_back(r.get());
    for (const Json* a : dependent) {
      // A copy, since the plan's own record is const and must not receive the extended task.
      Json received = *a;
      received["task"] = dependent_task(read_text(*a, "task"), results);
      size_t i = index++;
      // The immediate get() keeps the local record alive while the job refers to it, and lets the
      // next dependent agent see this result.
      results.push_back(pool.submit([this, &received, i, &text] { return worker(received, i, text); }).get());
    }
  }

  db::update_run(run_id, std::nullopt, std::nullopt, results);
  Json team = Json::array();
  for (const auto& r : results)
    team.push_back({{"id", r["id"]}, {"name", r["name"]}, {"role", r["role"]}, {"status", r["status"]}});
  emit("agents_complete", {{"agents", team}});

  const std::string details = team_details(results);
  if (!clients.empty()) {
    const Json messages = Json::array({{{"role", "user"}, {"content", team_summary_prompt(details)}}});
    // The first client that returns without throwing supplies the answer; a later one is asked
    // only after a failure.
    for (const auto& client : clients) {
      try {
        llm::CompleteOptions o;
        o.temperature = 0.2;
        o.max_tokens = 1500;
        o.run_id = run_id;
        o.cancel = hook.cancel;
        std::string answer = client.complete(messages, o);
        // The details are appended so that the agents' own words stay beside the model's summary.
        // They are cut to 8000 characters here, although the model was shown up to 12000.
        return trim(answer) + "\n\n---\n\n**智能体明细**\n\n" + utf8_head(details, ANSWER_DETAILS_LIMIT);
      } catch (const llm::LLMCancelled&) {
        // A cancellation ends the run's answer as empty text: no other client is asked and the
        // fallback is not used.
        return "";
      } catch (const std::exception& e) {
        emit("notice", {{"level", "silent"}, {"message", std::string("汇总模型失败：") + e.what()}});
      }
    }
  }
  // Reached when there are no clients or each of them failed; here the details are not shortened.
  return team_fallback_answer(details);
}

}  // namespace nimbra::agent
