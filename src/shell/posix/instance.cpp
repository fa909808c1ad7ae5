// The single-instance guard off Windows: there is none, every process is the first instance.
#include "shell/instance.h"

namespace nimbra::shell {

bool acquire_instance_guard() { return true; }

bool focus_running_instance() { return false; }

void show_already_running() {}

}  // namespace nimbra::shell
