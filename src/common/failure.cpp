/*
 * Turns the dynamic type of an exception into a short readable name by demangling its type
 * information and trimming the result.
 */
#include "common/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace nimbra {

std::string failure_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Template arguments go first, since a "::" inside them would mislead the rfind below.
  auto lt = name.find('<');
  std::string head = lt == std::string::npos ? name : name.substr(0, lt);
  auto colon = head.rfind("::");
  return colon == std::string::npos ? head : head.substr(colon + 2);
}

}  // namespace nimbra
