// The modes a replay may have lost, tracked over the escape sequences.
#include "session/modes.h"

#include <gtest/gtest.h>

using dudave::session::ModeTracker;
using dudave::session::TermModes;

namespace {

TermModes after(std::string_view out) {
  ModeTracker t;
  t.feed(out);
  return t.modes();
}

}  // namespace

TEST(Modes, Sequences) {
  TermModes vim;
  vim.altScreen = true;
  vim.keypad = true;
  vim.cursorKeys = true;
  TermModes top;
  top.cursorHidden = true;
  top.scrollTop = 3;
  top.scrollBottom = 20;
  top.originMode = true;
  TermModes mouse;
  mouse.mouse = {1002, 1006};
  mouse.bracketedPaste = true;
  struct Case {
    const char* name;
    std::string out;
    TermModes want;
  };
  const Case cases[] = {
      {"plain text", "hello\r\n\x07", {}},
      {"a program's start", "\x1b[?1049h\x1b[?1h\x1b=text", vim},
      {"and its end", "\x1b[?1049h\x1b[?1h\x1b=\x1b[?1049l\x1b[?1l\x1b>", {}},
      {"several modes in one sequence", "\x1b[?25;6l\x1b[?25l\x1b[3;20r\x1b[?6h", top},
      {"mouse modes in the order set", "\x1b[?1000h\x1b[?1002;1006h\x1b[?1000l\x1b[?2004h", mouse},
      {"a whole-screen region is none", "\x1b[5;9r\x1b[r", {}},
      {"the region's defaults", "\x1b[5;9r\x1b[;r", {}},
      {"full reset",
       "\x1b[?1049h\x1b[?25l\x1b[2;4r\x1b"
       "c",
       {}},
      {"soft reset keeps the screen", "\x1b[?1049h\x1b[?25l\x1b[2;4r\x1b[!p",
       [] {
         TermModes m;
         m.altScreen = true;
         return m;
       }()},
      // A title may carry any bytes; none of them sets a mode.
      {"inside a title", "\x1b]0;\x1b[?1049h\x07\x1b]2;x\x1b[?25l\x1b\\", {}},
      {"other sequences", "\x1b[1;31m\x1b[2J\x1b[>4;1m\x1b[?1049$p\x1b[12;1H", {}},
      {"a cancelled sequence", "\x1b[?1049\x18h", {}},
  };
  for (auto& c : cases) EXPECT_EQ(after(c.out), c.want) << c.name;
}

// Output arrives in reads of any size: each sequence is still seen when a
// read ends inside it.
TEST(Modes, SplitAnywhere) {
  const std::string out = "x\x1b]0;t\x1b\\\x1b[?1049h\x1b[?25l\x1b=\x1b[3;20r\x1b[?1002;1006h";
  const TermModes whole = after(out);
  ASSERT_TRUE(whole.altScreen && whole.cursorHidden && whole.keypad);
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    ModeTracker t;
    t.feed(std::string_view(out).substr(0, cut));
    t.feed(std::string_view(out).substr(cut));
    EXPECT_EQ(t.modes(), whole) << cut;
  }
}
