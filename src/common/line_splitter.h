#pragma once
// Splits a byte stream into lines: LF, CR LF and a lone CR each end a line (a CR is ended at once,
// and an LF right after it is then skipped, also when it arrives with the next bytes). Bytes are kept
// as they are. Bytes may also be taken as they come, between lines. One thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra {

class LineSplitter {
 public:
  void feed(std::string_view bytes);

  // The next complete line, without its line end, into `line`; false when none is buffered.
  bool next_line(std::string& line);
  // The same with the line end given back as "\n".
  std::optional<std::string> next();

  // At end of input: the next complete line, else the unterminated rest (both without a line end);
  // false when nothing is left.
  bool finish_line(std::string& line);
  // The same with a complete line's end given back as "\n" (the unterminated rest has none).
  std::optional<std::string> finish();

  // Appends up to `max` of the buffered bytes to `out`, whatever lines they hold; how many.
  size_t take(std::string& out, size_t max);

  // Bytes buffered and not yet handed out (those of a line still open included).
  size_t pending() const { return buf_.size() - head_; }
  // Bytes fed so far, in all; grows with every feed.
  size_t fed() const { return fed_; }

 private:
  void skip_pending_lf();
  void consumed();
  std::string buf_;
  size_t head_ = 0;  // start of the bytes not yet handed out
  size_t scan_ = 0;  // bytes from head_ already searched for a line end
  size_t fed_ = 0;
  bool skip_lf_ = false;
};

}  // namespace nimbra
