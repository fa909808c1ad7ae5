// The socket calls of platform/socket.h on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/socket.h"

namespace nimbra::platform {

int open_socket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  // Setting the flag at creation leaves no gap in which another thread's fork and exec could
  // inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  // Here the descriptor stays inheritable until set_close_on_exec is called on it.
  return ::socket(family, type, protocol);
#endif
}

// Ends both directions but keeps the descriptor number taken until close_socket, so it cannot be
// reused meanwhile.
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(int fd) { ::close(fd); }

void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::vector<std::string> lookup_host(const std::string& host, std::string& error) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    error = ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    // Drops duplicates while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) error = "no address for host";
  return out;
}

int free_loopback_port() {
  int fd = open_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "cannot open a socket");
  // The port stays zero, so bind lets the kernel choose a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Gathers the pieces into one sendmsg call. Pieces past SEND_MAX_PIECES are left out and a send
// may be partial, so the caller resumes from the returned byte count: with pieces of 10 and 5
// bytes, 12 means 3 bytes of the second remain.
SendResult send_pieces(int fd, const std::string_view* pieces, size_t count) {
  count = std::min(count, SEND_MAX_PIECES);
  iovec iov[SEND_MAX_PIECES];
  for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, returned as failed, instead
    // of a SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return {SendResult::sent, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendResult::would_block, 0};
    return {SendResult::failed, 0};
  }
}

}  // namespace nimbra::platform
