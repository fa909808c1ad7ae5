#pragma once
// The socket calls the service makes itself, beside those its network libraries make: sockets a
// connection can be shut down with from another thread, name lookups, a free local port, and
// gathered writes on a non-blocking socket. Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

// A new socket that child processes do not inherit; -1 on failure.
int open_socket(int family, int type, int protocol);

// Shuts both directions down, so a blocked read or connect on it returns at once. Errors ignored.
void shutdown_socket(int fd);

// Closes the socket; errors ignored.
void close_socket(int fd);

// Keeps a socket opened by a library from being inherited by child processes. Errors ignored.
void set_close_on_exec(int fd);

// The numeric addresses of a host name (IPv4 and IPv6, the resolver's order, repeats dropped). On
// failure the list is empty and `error` holds the resolver's message.
std::vector<std::string> lookup_host(const std::string& host, std::string& error);

// A TCP port on 127.0.0.1 that was free a moment ago. Throws std::system_error ("cannot open a
// socket", "cannot bind a free port").
int free_loopback_port();

// What a write on a non-blocking socket came to: `sent` bytes (possibly fewer than offered), or
// `would_block` with nothing sent, or `failed` (the peer is gone or the socket broken).
struct SendResult {
  enum Status { sent, would_block, failed } status = failed;
  size_t bytes = 0;
};

// Writes as much of the `count` pieces, in order, as the socket takes at once, never raising SIGPIPE;
// retried when a signal interrupts it. At most SEND_MAX_PIECES pieces are taken in one call.
inline constexpr size_t SEND_MAX_PIECES = 1024;
SendResult send_pieces(int fd, const std::string_view* pieces, size_t count);

}  // namespace nimbra::platform
