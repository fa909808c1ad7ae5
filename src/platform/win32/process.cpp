// The Windows half of platform/process.h, begun with the one piece the service already had: quoting
// a word for the command shell.
#include <cstring>
#include <string>

#include "platform/process.h"

namespace nimbra::platform {

std::string shell_quote(std::string_view value) {
  // First the quoting the program's argument parser undoes, then a caret before every character
  // the command shell would act on (quotes included), so the shell passes the word through whole.
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') q.append(backslashes * 2 + 1, '\\');
    else q.append(backslashes, '\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, '\\');
  q.push_back('"');
  std::string out;
  for (char c : q) {
    if (std::strchr("()%!^\"<>&|", c)) out.push_back('^');
    out.push_back(c);
  }
  return out;
}

}  // namespace nimbra::platform
