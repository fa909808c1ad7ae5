#pragma once
// The short name of a failure's kind, for the "<kind>: <message>" texts some answers carry:
// the exception's class name without namespaces or template arguments ("runtime_error", "CloudError").
#include <exception>
#include <string>

namespace nimbra {

std::string failure_name(const std::exception& e);

}  // namespace nimbra
