#pragma once
// Command tools: shell commands in the workspace with live output, the uncommitted git diff, the
// project's tests; the screen for dangerous commands; the child processes of each run, so that
// stopping a run ends their process trees.
//
// The tool functions block the calling thread (run thread, agent worker or direct tool run) until the
// command ends; they emit through the context's callbacks. The process registry and
// kill_run_processes may be called from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "tools/context.h"

namespace nimbra::tools {

// One row of the dangerous-command table: a Perl-style pattern searched anywhere in the command,
// ignoring case, and the label shown with the approval.
struct DangerousPattern {
  std::string pattern;
  std::string label;
};

// The table in matching order: the Windows shell entries, then their POSIX twins.
const std::vector<DangerousPattern>& DANGEROUS_PATTERNS();

// The label of the first pattern the command matches, or "" for a harmless command.
std::string danger_label(std::string_view command);

// Output lines of one command that are streamed as tool_output events.
inline constexpr size_t MAX_STREAMED_LINES = 2000;
// Default and largest time limit of run_command (seconds).
inline constexpr long long COMMAND_TIMEOUT_DEFAULT = 120;
inline constexpr long long COMMAND_TIMEOUT_MAX = 600;

// The time limit run_command uses for its arguments: `timeout` as a whole number of seconds, the
// default when absent, 0 or negative, at most the largest.
long long command_time_limit(const Json& args);

// {command, timeout = 120} → success with "退出码 N\n" + the output's tail (also for a non-zero exit),
// or a failure for an empty or refused command. Passes the "exec" gate (dangerous when danger_label
// gives a label), emits tool_output {run_id, text} for the "$ command" line and the first 2000 output
// lines, and writes one audit row. Throws platform::SpawnError when the shell cannot be started.
Json run_command(ToolContext& ctx, const Json& args);

// {} → the uncommitted changes of the workspace ("git diff --no-color"), data {diff, stderr}.
Json git_diff(ToolContext& ctx, const Json& args);

// {} → run_command with the detected test command and a 240-second limit, or a failure when the
// workspace has no test configuration.
Json run_tests(ToolContext& ctx, const Json& args);

// The test command run_tests would use for the workspace folder, or "" when none is detected.
std::string detect_test_command(const fs::path& root);

// Child processes started on behalf of a run, by run id, so that stopping the run can end them all.
// An empty run id is never registered. Any thread; the table's lock is never held while killing.
void track_run_process(const std::string& run_id, const std::shared_ptr<platform::Process>& proc);
// Removes one registration; removing the last process of a run removes the run's entry.
void untrack_run_process(const std::string& run_id, const std::shared_ptr<platform::Process>& proc);
// Takes the run's whole list out of the table (the caller then stops them).
std::vector<std::shared_ptr<platform::Process>> take_run_processes(const std::string& run_id);
// Number of processes registered under the run id.
size_t run_process_count(const std::string& run_id);

// Takes the run's processes out of the registry and kills each process tree at once; returns how many
// were killed (a failed kill is logged as a warning and not counted).
int kill_run_processes(const std::string& run_id);

}  // namespace nimbra::tools
