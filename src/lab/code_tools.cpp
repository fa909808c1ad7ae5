/*
 * Fills a tools::CodeRunner with lambdas that forward to the lab's run functions and passes it to
 * the tool layer, which can then start and await runs without depending on the lab.
 */
#include "lab/code_tools.h"

#include "lab/runs.h"
#include "tools/code.h"

namespace nimbra::lab {

void install_code_tools() {
  tools::CodeRunner runner;
  runner.execute_blocking = [](const std::string& session_id, const std::string& code, const std::string& language,
                               const std::string& stdin_text, long long timeout, tools::LabEmitFn emit,
                               const std::string& track_run_id, std::function<bool()> stop) {
    // Inside the lambda the plain name means the lab's free function, not the runner member of the
    // same name.
    return execute_blocking(session_id, code, language, stdin_text, timeout, std::move(emit), track_run_id, stop);
  };
  runner.pip_action = [](const std::string& session_id, const std::string& packages, const std::string& action,
                         tools::LabEmitFn emit, const std::string& track_run_id) {
    return pip_action(session_id, packages, action, std::move(emit), "", track_run_id);
  };
  runner.wait_run = [](const std::string& run_id, std::chrono::milliseconds limit, std::function<bool()> stop) {
    return wait_run(run_id, limit, stop);
  };
  tools::set_code_runner(std::move(runner));
}

}  // namespace nimbra::lab
