// Lexical path arithmetic on "/"-separated paths. Nothing here touches the
// file system: ".." is resolved by text, not by following links.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dudave {

// The shortest equivalent path: repeated separators collapsed, "." elements
// dropped, "name/.." pairs removed, ".." at the root dropped, no trailing
// separator. An empty path cleans to ".".
std::string cleanPath(std::string_view p);

// The non-empty parts joined with one separator and cleaned; "" when every
// part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Everything but the last element, cleaned ("." when there is no separator).
std::string dirName(std::string_view p);

// The last element after trailing separators are cut; "." for "", "/" for a
// path of separators only.
std::string baseName(std::string_view p);

}  // namespace dudave
