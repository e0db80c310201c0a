/*
 * Cuts bytes at line feeds into views of the caller's buffer, which must outlive the result.
 */
#include "hooks/lines.h"

namespace dudave::hooks {

LineSplit splitLines(std::string_view bytes) {
  LineSplit out;
  size_t start = 0;
  for (;;) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    size_t end = lf;
    while (end > start && bytes[end - 1] == '\r') --end;
    // For "a\r\n\nb" only "a" is kept, with end 3; consumed becomes 4.
    if (end > start) out.lines.push_back({bytes.substr(start, end - start), lf + 1});
    start = lf + 1;
  }
  out.consumed = start;
  return out;
}

}  // namespace dudave::hooks
