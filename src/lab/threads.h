#pragma once
// Detached background threads of the lab, named so that they can be told apart in a debugger or a
// process listing (the system keeps the first 15 characters).
#include "platform/threads.h"

namespace nimbra::lab {

using platform::start_named_thread;

}  // namespace nimbra::lab
