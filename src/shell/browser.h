#pragma once
// Opening the front end outside a native window: the system's default browser.

#include <string>

namespace nimbra::shell {

// Starts the system's default browser on `url` (xdg-open on Linux, open on macOS, the shell's default
// action for an http or https address on Windows) without waiting for it. Returns false when no such
// opener is present or it could not be started.
bool open_in_default_browser(const std::string& url);

}  // namespace nimbra::shell
