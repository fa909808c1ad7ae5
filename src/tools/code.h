#pragma once
// Code tools: run_code runs a piece of code in the code lab's interpreters and returns its output;
// pip_install installs, uninstalls or lists packages of the lab's Python. Both pass the "exec" gate,
// stream the lab's output as tool_output events and block the caller's thread until the lab run ends
// or the run is stopped.
//
// The lab sits above the tools, so it hands its operations over once at start (set_code_runner, any
// thread); until then both tools answer as unavailable.
#include <chrono>
#include <functional>
#include <string>

#include "common/json.h"
#include "tools/context.h"

namespace nimbra::tools {

// A lab event (kind, payload), as lab runs publish them.
using LabEmitFn = std::function<void(const std::string& kind, const Json& payload)>;

// The lab operations the code tools use.
struct CodeRunner {
  // (conversation, code, language, standard input, time limit s, emit, tracking run id, stop flag)
  // → {ok, exit_code, timed_out, output} or {ok: false, error}.
  std::function<Json(const std::string&, const std::string&, const std::string&, const std::string&, long long,
                     LabEmitFn, const std::string&, std::function<bool()>)>
      execute_blocking;
  // (conversation, packages, action, emit, tracking run id) → {ok, run_id, action} or {ok: false, error}.
  std::function<Json(const std::string&, const std::string&, const std::string&, LabEmitFn, const std::string&)>
      pip_action;
  // (lab run id, limit, stop flag) → {ok, exit_code, output, done, timed_out} or {ok: false, error}.
  std::function<Json(const std::string&, std::chrono::milliseconds, std::function<bool()>)> wait_run;
};

void set_code_runner(CodeRunner runner);

// Default and bounds of run_code's time limit (seconds), and pip_install's wait.
inline constexpr long long CODE_TIMEOUT_DEFAULT = 120;
inline constexpr long long CODE_TIMEOUT_MIN = 5;
inline constexpr long long CODE_TIMEOUT_MAX = 900;
inline constexpr auto PIP_WAIT = std::chrono::seconds(600);
// Characters of the output's end that a failure message carries.
inline constexpr size_t FAILURE_TAIL = 3000;

// run_code's time limit for its arguments: `timeout` as a whole number (120 when absent or 0), 5..900.
long long code_time_limit(const Json& args);

// An emit function for lab runs: lab_output becomes the context's tool_output {run_id, text}; every
// other lab event is dropped.
LabEmitFn lab_emit_for(const ToolContext& ctx);

// run_code (context, {language = "python", code, stdin = "", timeout = 120}) → "退出码 0\n" + the
// output's end, or a failure carrying the output's start, the exit code and the output's tail.
Json run_code(ToolContext& ctx, const Json& args);

// pip_install (context, {packages, action = "install"}) → pip's output, or a failure with its tail.
Json pip_install(ToolContext& ctx, const Json& args);

}  // namespace nimbra::tools
