#include "net/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nimbra::net::detail {

int open_socket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  return ::socket(family, type, protocol);
#endif
}

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(int fd) { ::close(fd); }

}  // namespace nimbra::net::detail
