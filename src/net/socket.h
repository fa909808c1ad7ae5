#pragma once
// The few socket calls the HTTP client makes itself, so a connection can be shut down from another
// thread. Platform code lives in posix/ (win32/ later).

#include <string>
#include <vector>

namespace nimbra::net::detail {

// A new socket that child processes do not inherit; -1 on failure.
int open_socket(int family, int type, int protocol);

// Shuts both directions down, so a blocked read or connect on it returns at once. Errors ignored.
void shutdown_socket(int fd);

// Closes the socket; errors ignored.
void close_socket(int fd);

// The numeric addresses of a host name (IPv4 and IPv6, the resolver's order, repeats dropped). On
// failure the list is empty and `error` holds the resolver's message.
std::vector<std::string> lookup_host(const std::string& host, std::string& error);

}  // namespace nimbra::net::detail
