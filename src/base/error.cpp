/*
 * Turns errno values into error texts; sysError builds on errnoText and keeps the number beside
 * the text.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace dudave {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Two leading capitals mark an acronym, which stays as it is.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error sysError(int err, const std::string& what) {
  return Error{what.empty() ? errnoText(err) : what + ": " + errnoText(err), err};
}

}  // namespace dudave
