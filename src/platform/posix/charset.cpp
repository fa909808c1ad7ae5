#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

namespace nimbra::platform {

std::optional<std::string> to_utf8_lenient(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buf[16384];
  char* src = const_cast<char*>(bytes.data());
  size_t left = bytes.size();
  while (true) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t rc = left > 0 ? iconv(cd, &src, &left, &dst, &room) : iconv(cd, nullptr, nullptr, &dst, &room);
    int err = errno;
    out.append(buf, sizeof buf - room);
    if (rc != static_cast<size_t>(-1)) {
      if (left == 0 && src != nullptr) {
        src = nullptr;  // flush the converter's shift state next round
        continue;
      }
      break;
    }
    if (err == E2BIG) continue;
    // An invalid sequence, or one cut off at the end: one replacement character, then go on after
    // the offending byte.
    out.append("\xEF\xBF\xBD");
    if (err == EINVAL || left <= 1) break;
    ++src;
    --left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace nimbra::platform
