// Text from elsewhere (a URL, a directory name, a program's name, a session
// key) as a person's terminal is shown it: bytes a terminal would act on
// cannot redraw it.
#pragma once

#include <string>
#include <string_view>

namespace dudave::cmd {

// Bytes that are C0 or C1 controls, DEL, or not UTF-8 are percent-encoded
// ("%1B"), as a browser sends them, so the text a person copies still opens
// the same page.
std::string printableURL(std::string_view url);

// The same bytes written as "\x1b", as `ls -b` shows names; a backslash of
// the text is doubled so that the form stays unambiguous.
std::string printableName(std::string_view name);

}  // namespace dudave::cmd
