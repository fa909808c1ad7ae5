#pragma once
// Lab runs: one script (typed code, a lab file, a workspace script, or code from the agent) as a child
// process whose output streams line by line as lab_output events and which takes further lines on its
// standard input while it runs; package actions (pip) run as lab runs of their own kind. Runs stay in
// one process-wide table after they end, so their state and output can still be read.
//
// Threads: every function may be called from any thread. Each run has its own output thread, named
// after the run id, which is the only writer of the run's state; the table has its own lock, held only
// for look-ups, insertion and pruning, never while emitting or waiting.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace nimbra::lab {

// Publishes one lab event (kind, payload). Called on the run's output thread (and once on the
// starting thread); a failure inside it is logged and never disturbs the run.
using EmitFn = std::function<void(const std::string& kind, const Json& payload)>;
// True once whoever waits for a run has been told to stop.
using StopFn = std::function<bool()>;

// Lines kept of a script run's output, and characters accepted before further output is dropped.
inline constexpr size_t MAX_OUTPUT_LINES = 4000;
inline constexpr size_t MAX_OUTPUT_CHARS = 240000;
// Time limits (seconds): a script run's default and bounds, a package action's.
inline constexpr long long RUN_TIMEOUT_DEFAULT = 180;
inline constexpr long long RUN_TIMEOUT_MIN = 5;
inline constexpr long long RUN_TIMEOUT_MAX = 900;
inline constexpr long long PIP_TIMEOUT = 600;
// Runs the table holds before a start prunes it, and how many of the oldest a prune looks at.
inline constexpr size_t RUN_TABLE_LIMIT = 40;
inline constexpr size_t RUN_TABLE_PRUNE = 20;

// A time limit as a script run takes it: absent or 0 gives the default, then 5..900.
long long run_time_limit(std::optional<long long> timeout);

// True when `id` is "lab-" (or `prefix`) followed by 6 to 24 lower-case letters or digits.
bool valid_run_id(const std::string& id, const std::string& prefix = "lab-");

struct RunOptions {
  std::string code;  // typed code, written to a script under "_run"
  std::string path;  // a file of the conversation's lab folder (wins over code)
  std::string language = "python";
  std::string stdin_data;  // written to standard input at start (a line end added)
  std::optional<long long> timeout;
  EmitFn emit;
  std::string label;         // shown name; the script's file name when empty
  std::string run_id;        // proposed id; used when it has the lab form and names no running run
  std::string script_path;   // a script anywhere (wins over path and code)
  std::string cwd;           // working folder; the conversation's lab folder when empty
  std::string track_run_id;  // agent run whose stop must kill this run's process tree
};

// Starts a run: {ok, run_id, session_id, language, path, label, pid} or {ok: false, error} (nothing
// started). A `path` outside the lab folder throws the confinement failure of resolve_file.
Json start_run(const std::string& session_id, const RunOptions& options);

// One line (a line end added when missing) to the run's standard input: {ok} or {ok: false, error}.
Json send_stdin(const std::string& run_id, const std::string& text);

// Kills the run's process tree: {ok} ({ok, already: true} when it had ended) or {ok: false, error}.
Json stop_run(const std::string& run_id);

// {ok, run_id, language, path, exit_code, done, output, started} or {ok: false, error}.
Json run_state(const std::string& run_id);

// Waits until the run has ended or `limit` passes: {ok (exit code 0), exit_code, output, done,
// timed_out} or {ok: false, error}. When `stop` turns true while waiting, the run is stopped and its
// end awaited briefly.
Json wait_run(const std::string& run_id, std::chrono::milliseconds limit = std::chrono::seconds(600),
              const StopFn& stop = {});

// Runs typed code for the agent and waits for its end (its time limit plus 20 seconds at most):
// {ok (exit code 0), exit_code, timed_out, output} or the failure record of start_run. With a
// tracking run id the process is registered under it, so stopping that run kills the tree; `stop`
// is watched while waiting.
Json execute_blocking(const std::string& session_id, const std::string& code, const std::string& language = "python",
                      const std::string& stdin_text = "", long long timeout = 120, EmitFn emit = {},
                      const std::string& track_run_id = "", const StopFn& stop = {});

// True when every name is a package specifier pip reads as a name: a letter or digit first, then
// the name, optional [extras] and one optional version comparison.
bool valid_package(const std::string& name);

// Starts a pip action (install, uninstall or list) with the lab's Python in the conversation's lab
// folder: {ok, run_id, action} or {ok: false, error}. Any action but uninstall and list installs.
Json pip_action(const std::string& session_id, const std::string& packages, const std::string& action = "install",
                EmitFn emit = {}, const std::string& run_id = "", const std::string& track_run_id = "");

// Runs in the table (tests and diagnostics).
size_t run_count();

}  // namespace nimbra::lab
