#pragma once
// The agent team of a multi-agent run: up to four agents of an approved plan, each a full tool loop
// with its own messages but the run's tools, approvals and models. Agents without dependencies run
// at once on a pool of threads; the dependent ones follow one after another with the earlier results
// in their task; a model then writes the final answer from all results.
//
// The texts below are pure functions, any thread.
#include <cstddef>
#include <string>

#include "common/json.h"

namespace nimbra::agent {

// Most agents of a team, and threads of its pool.
inline constexpr size_t MAX_AGENTS = 4;

// The id and display name of the agent at `index` ("agent-" + index; its name, else "Agent " + index + 1).
std::string agent_id(size_t index);
std::string agent_name(const Json& agent, size_t index);

// Whether an agent of the plan waits for others: it lists any dependency at all (names that are not
// in the plan count too).
bool agent_depends(const Json& agent);

// The system message of one agent: the run's system prompt followed by its part in the team.
std::string agent_system_message(const std::string& system_prompt, const std::string& name, const std::string& role);
// The user message of one agent: the team's goal and its own task.
std::string agent_task_message(const std::string& goal, const std::string& task);

// What a dependent agent receives: its task followed by the results collected so far
// ("[name] output", joined by blank lines; the first 4000 characters).
std::string dependent_task(const std::string& task, const Json& results);

// The results as the summary sees them: "### name（role）\noutput" per agent, joined by blank lines.
std::string team_details(const Json& results);

// The summary request (one user message): the instruction and the first 12000 characters of the details.
std::string team_summary_prompt(const std::string& details);

// The answer when no model could summarise: a heading and all details.
std::string team_fallback_answer(const std::string& details);

}  // namespace nimbra::agent
