#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbra::platform {

ReadOutcome read_regular_file(const std::filesystem::path& path, uintmax_t max_bytes, std::string& out) {
  out.clear();
  // O_NONBLOCK: opening a pipe without a writer would otherwise wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadOutcome::failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::not_regular;
  }
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return ReadOutcome::too_large;
  }
  // One byte more than announced tells a file that grew meanwhile; it is read no further than the cap.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes) {
    out.clear();
    return ReadOutcome::too_large;
  }
  out.resize(got);
  return ReadOutcome::ok;
}

}  // namespace nimbra::platform
