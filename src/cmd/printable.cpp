#include "cmd/printable.h"

#include "json/json.h"

namespace dudave::cmd {

namespace {

constexpr char Hex[] = "0123456789abcdef";
constexpr char HexUpper[] = "0123456789ABCDEF";

// Calls `keep` for every whole character a terminal shows as text and
// `escape` for every byte of the others.
template <class Keep, class Escape>
void walk(std::string_view s, Keep keep, Escape escape) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A whole character, or an invalid byte alone.
    const size_t len = json::utf8Len(s, i);
    const size_t n = len == 0 ? 1 : len;
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (len == 0 || c < 0x20 || c == 0x7f || c1) {
      for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(s[i + k]));
    } else {
      keep(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

std::string printableURL(std::string_view url) {
  std::string out;
  walk(
      url, [&](std::string_view ch) { out.append(ch); },
      [&](unsigned char b) {
        out += '%';
        out += HexUpper[b >> 4];
        out += HexUpper[b & 15];
      });
  return out;
}

std::string printableName(std::string_view name) {
  std::string out;
  walk(
      name,
      [&](std::string_view ch) {
        if (ch == "\\") out += '\\';
        out.append(ch);
      },
      [&](unsigned char b) {
        out += "\\x";
        out += Hex[b >> 4];
        out += Hex[b & 15];
      });
  return out;
}

}  // namespace dudave::cmd
