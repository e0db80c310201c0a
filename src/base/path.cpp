/*
 * Cuts a path at its slashes into views of the input, kept on a stack that ".." pops, and joins
 * what is left. joinPath and dirName end in cleanPath; baseName only trims text.
 */
#include "base/path.h"

#include <vector>

namespace dudave {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // After the last element this is p.size() + 1, which ends the loop.
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/../../b" pops "a", keeps the second ".." and gives "../b"; "/a/../../b" gives "/b".
      if (!elems.empty() && elems.back() != "..") elems.pop_back();
      else if (!rooted) elems.push_back(e);  // a relative path keeps leading ".."
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? cleanPath(joined) : "";
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the cut so that "/a" gives "/"; an empty rest would clean to ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace dudave
