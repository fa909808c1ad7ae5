#pragma once
// Detached background threads of the lab, named so that they can be told apart in a debugger or a
// process listing (the system keeps the first 15 characters).
#include <functional>
#include <string>

namespace nimbra::lab {

void start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace nimbra::lab
