/*
 * Buffers incoming bytes and hands them out as lines or raw chunks. feed appends to buf_, and the
 * readers move head_ past what they return. The finish calls belong after the last feed, because
 * they also give out a line that is still open.
 */
#include "common/line_splitter.h"

#include <algorithm>

namespace nimbra {

void LineSplitter::feed(std::string_view bytes) {
  // The bytes already handed out go once they are at least half of the buffer.
  if (head_ > 0 && head_ * 2 >= buf_.size()) {
    // At most head_ bytes are moved here, so the copying stays in proportion to the bytes already
    // handed out.
    buf_.erase(0, head_);
    head_ = 0;
  }
  buf_.append(bytes);
  fed_ += bytes.size();
}

void LineSplitter::skip_pending_lf() {
  if (skip_lf_ && head_ < buf_.size()) {
    if (buf_[head_] == '\n') ++head_;
    // The first byte after the CR settles the matter, whether or not it was an LF.
    skip_lf_ = false;
  }
}

void LineSplitter::consumed() {
  // scan_ counts from head_, so it is void once head_ has moved.
  scan_ = 0;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

bool LineSplitter::next_line(std::string& line) {
  skip_pending_lf();
  const char* data = buf_.data();
  const size_t n = buf_.size();
  size_t i = head_ + scan_;
  while (i < n && data[i] != '\n' && data[i] != '\r') ++i;
  if (i >= n) {
    // The next call resumes here, so a long line arriving in pieces is not searched again from its
    // start.
    scan_ = n - head_;
    return false;
  }
  line.assign(data + head_, i - head_);
  size_t end = i + 1;
  if (data[i] == '\r') {
    if (end < n) {
      if (data[end] == '\n') ++end;
    } else {
      skip_lf_ = true;  // the LF of a CR LF may still be on its way
    }
  }
  head_ = end;
  consumed();
  return true;
}

std::optional<std::string> LineSplitter::next() {
  std::string line;
  if (!next_line(line)) return std::nullopt;
  line.push_back('\n');
  return line;
}

bool LineSplitter::finish_line(std::string& line) {
  if (next_line(line)) return true;
  if (head_ >= buf_.size()) return false;
  line.assign(buf_, head_, std::string::npos);
  head_ = buf_.size();
  consumed();
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  if (auto line = next()) return line;
  std::string rest;
  if (!finish_line(rest)) return std::nullopt;
  return rest;
}

size_t LineSplitter::take(std::string& out, size_t max) {
  // A leftover LF is dropped before counting, so the result can be 0 although pending() was 1.
  skip_pending_lf();
  size_t count = std::min(max, buf_.size() - head_);
  out.append(buf_, head_, count);
  head_ += count;
  consumed();
  return count;
}

}  // namespace nimbra
