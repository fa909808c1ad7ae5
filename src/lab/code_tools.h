#pragma once
// Hands the lab's run operations to the code tools (run_code, pip_install) of the tool layer, which
// sits below the lab. Called once at start, before any run; any thread.

namespace nimbra::lab {

void install_code_tools();

}  // namespace nimbra::lab
