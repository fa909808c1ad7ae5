#pragma once
// The single-instance guard of the windowed program: a second start hands over to the running one
// (brings its window to the front, or says that it runs) instead of serving a second time. Headless
// starts skip it. Main thread.
#include <string_view>

namespace nimbra::shell {

// The guard's name, per user session.
inline constexpr std::string_view INSTANCE_MUTEX_NAME = "Local\\NimbraAgentInstance";

// Caption and text of the already-running message.
inline constexpr std::string_view ALREADY_RUNNING_CAPTION = "Nimbra";
inline constexpr std::string_view ALREADY_RUNNING_TEXT =
    "Nimbra 已经在运行。\n\n请从任务栏或系统托盘打开已运行的 Nimbra，不要重复启动。";

// Takes the guard, held until the process ends: true when this process is the first instance. Any
// failure counts as the first instance; systems without a guard always are.
bool acquire_instance_guard();

// Brings the running instance's window (visible, its title holding "nimbra" in any case) to the
// front; true when one was found. False where there are no such windows.
bool focus_running_instance();

// Tells the user that the program already runs (a message box on Windows, nothing elsewhere).
// Failures are ignored.
void show_already_running();

}  // namespace nimbra::shell
