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

Captured run_captured(SpawnOptions options, std::chrono::milliseconds limit) {
  options.out = Stdio::pipe;
  if (options.err != Stdio::merge) options.err = Stdio::pipe;
  auto proc = Process::spawn(options);
  proc->close_stdin();  // a piped standard input gives the child end of input at once
  const Deadline end = deadline_in(limit);
  Captured result;
  std::string out_bytes, err_bytes;

  if (!proc->drain_both(out_bytes, err_bytes, end)) {
    result.timed_out = true;
    proc->kill_tree();
    proc->drain_both(out_bytes, err_bytes, deadline_in(std::chrono::milliseconds(2000)));
  }
  result.exit_code = result.timed_out ? proc->wait_for(std::chrono::milliseconds(5000)) : proc->wait_until(end);
  if (!result.exit_code && !result.timed_out) {
    // Output ended but the child lingers past the limit: stop it like a time-out.
    result.timed_out = true;
    proc->kill_tree();
    result.exit_code = proc->wait_for(std::chrono::milliseconds(5000));
  }
  result.out = normalize_newlines(utf8_repair(out_bytes));
  result.err = normalize_newlines(utf8_repair(err_bytes));
  return result;
}

}  // namespace nimbra::platform
