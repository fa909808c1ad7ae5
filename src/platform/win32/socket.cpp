// The socket calls of platform/socket.h on Windows: Winsock, started once per process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/socket.h"
#include "platform/win32/wide.h"

namespace nimbra::platform {

namespace {

// Winsock must be started before the first socket call; it stays up for the life of the process.
void start_winsock() {
  // The flag makes concurrent first callers wait until the startup has finished, so none of them
  // reaches a socket call too early.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Widening through the signed intptr_t turns -1 back into INVALID_SOCKET.
SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

}  // namespace

int open_socket(int family, int type, int protocol) {
  start_winsock();
  // The no-inherit flag applies from creation, so a child process started by another thread cannot
  // pick up the handle in between.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Socket handles are kernel handles, whose values fit 32 bits.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void shutdown_socket(int fd) { ::shutdown(as_socket(fd), SD_BOTH); }

void close_socket(int fd) { ::closesocket(as_socket(fd)); }

void set_close_on_exec(int fd) {
  SetHandleInformation(reinterpret_cast<HANDLE>(as_socket(fd)), HANDLE_FLAG_INHERIT, 0);
}

// An empty result comes with `error` set; on success `error` is left untouched.
std::vector<std::string> lookup_host(const std::string& host, std::string& error) {
  start_winsock();
  std::vector<std::string> out;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  std::wstring name = win32::widen(host);
  int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    error = win32::error_message(static_cast<DWORD>(rc));
    return out;
  }
  for (ADDRINFOW* a = res; a; a = a->ai_next) {
    wchar_t text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !InetNtopW(a->ai_family, raw, text, INET6_ADDRSTRLEN)) continue;
    std::string address = win32::narrow(text);
    // A linear search drops repeats while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  FreeAddrInfoW(res);
  if (out.empty()) error = "no address for host";
  return out;
}

int free_loopback_port() {
  int fd = open_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(win32::win_error(static_cast<DWORD>(WSAGetLastError())), "cannot open a socket");
  sockaddr_in addr{};
  // The port stays zero from the initializer, which asks the system to choose a free one at bind.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(as_socket(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Read the error before closing, since closesocket may overwrite it.
    DWORD err = static_cast<DWORD>(WSAGetLastError());
    close_socket(fd);
    throw std::system_error(win32::win_error(err), "cannot bind a free port");
  }
  int len = sizeof addr;
  ::getsockname(as_socket(fd), reinterpret_cast<sockaddr*>(&addr), &len);
  close_socket(fd);
  return ntohs(addr.sin_port);
}

// Sends the pieces in order with one call. The byte count runs across pieces: with pieces of 10
// and 20 bytes, a count of 15 means the next send starts 5 bytes into the second. Pieces beyond
// SEND_MAX_PIECES are not sent or counted, so the caller must pass them again.
SendResult send_pieces(int fd, const std::string_view* pieces, size_t count) {
  // Keeps the loop below within the fixed array.
  count = std::min(count, SEND_MAX_PIECES);
  WSABUF bufs[SEND_MAX_PIECES];
  for (size_t i = 0; i < count; ++i)
    bufs[i] = {static_cast<ULONG>(pieces[i].size()), const_cast<char*>(pieces[i].data())};
  while (true) {
    DWORD sent = 0;
    if (WSASend(as_socket(fd), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
      return {SendResult::sent, static_cast<size_t>(sent)};
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return {SendResult::would_block, 0};
    return {SendResult::failed, 0};
  }
}

}  // namespace nimbra::platform
