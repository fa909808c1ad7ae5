/*
 * Wraps the system's socket calls and turns a host name into a list of numeric addresses with
 * getaddrinfo.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace nimbra::net::detail {

int open_socket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  // Setting the flag at creation leaves no moment in which a child process started by another
  // thread could inherit the socket.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  return ::socket(family, type, protocol);
#endif
}

// Wakes a thread blocked on the socket but keeps the descriptor open, so its number cannot be
// reused before close_socket().
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(int fd) { ::close(fd); }

std::vector<std::string> lookup_host(const std::string& host, std::string& error) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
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
    // A repeated address keeps its first place, so the system's order holds.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) error = "no address for host";
  return out;
}

}  // namespace nimbra::net::detail
