// The part of platform/process.h both systems share: lines out of a child's output.
#include "platform/process.h"

#include "common/text.h"

namespace nimbra::platform {

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

OutputRead Process::read_line(Output which, Deadline deadline) {
  Stream& s = stream(which);
  for (;;) {
    if (auto line = s.lines.next()) return {ReadStatus::data, utf8_repair(*line)};
    if (s.eof) {
      if (auto rest = s.lines.finish()) return {ReadStatus::data, utf8_repair(*rest)};
      return {ReadStatus::eof, {}};
    }
    OutputRead r = read_some(which, deadline);
    if (r.status == ReadStatus::timeout) return r;
    if (r.status == ReadStatus::data) s.lines.feed(r.text);
  }
}

}  // namespace nimbra::platform
