#pragma once
// The few socket calls the HTTP client makes itself, so a connection can be shut down from another
// thread. Platform code lives in posix/ (win32/ later).

namespace nimbra::net::detail {

// A new socket that child processes do not inherit; -1 on failure.
int open_socket(int family, int type, int protocol);

// Shuts both directions down, so a blocked read or connect on it returns at once. Errors ignored.
void shutdown_socket(int fd);

// Closes the socket; errors ignored.
void close_socket(int fd);

}  // namespace nimbra::net::detail
