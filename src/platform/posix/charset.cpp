#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

namespace nimbra::platform {

namespace {

// Bytes per code unit of the set: what to step over after an invalid unit, so that the rest of a UTF-16
// or UTF-32 text stays aligned.
size_t unit_bytes(const std::string& charset) {
  std::string name;
  for (char c : charset) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (name.find("UTF-16") != std::string::npos || name.find("UTF16") != std::string::npos ||
      name.find("UCS-2") != std::string::npos || name.find("UCS2") != std::string::npos)
    return 2;
  if (name.find("UTF-32") != std::string::npos || name.find("UTF32") != std::string::npos ||
      name.find("UCS-4") != std::string::npos || name.find("UCS4") != std::string::npos)
    return 4;
  return 1;
}

}  // namespace

std::optional<std::string> to_utf8_lenient(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const size_t unit = unit_bytes(charset);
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
    // the offending byte (code unit, for the wide sets).
    out.append("\xEF\xBF\xBD");
    if (err == EINVAL || left <= unit) break;
    src += unit;
    left -= unit;
  }
  iconv_close(cd);
  return out;
}

std::optional<std::string> to_utf8_strict(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string buf(bytes.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(bytes.data());
  size_t src_left = bytes.size();
  bool ok = true;
  while (src_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      ok = false;  // EILSEQ or EINVAL (incomplete sequence at the end)
      break;
    }
  }
  if (ok) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) ok = false;
    out.append(buf.data(), buf.size() - dst_left);
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace nimbra::platform
