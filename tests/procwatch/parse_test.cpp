// The watch's parsing and naming on fixed texts.
#include <gtest/gtest.h>

#include "procwatch/ports.h"
#include "procwatch/procinfo.h"

using namespace dudave::procwatch;

namespace {

// Column titles as in /proc/net/tcp. The parser drops the first line unread, so a table without
// this loses its first socket.
constexpr std::string_view Header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one row in the kernel's layout. The parser needs the second field (address and port in
// hex), the fourth (state, where 0A is listening) and the tenth (inode); the rest is filler.
std::string tcpLine(std::string_view local, std::string_view state, std::string_view inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// listenInodes adds to the map it is given, so each case starts from an empty one.
ListenInodes parse(const std::string& table) {
  ListenInodes got;
  listenInodes(table, got);
  return got;
}

}  // namespace

TEST(ListenInodes, TableLines) {
  struct Case {
    const char* what;
    std::string table;
    ListenInodes want;
  };
  std::string v6 = "00000000000000000000000000000000:0BB8";
  // Ports are hex: 1F90 is 8080, 0BB8 is 3000, and 10000 is 65536, one past the largest port. The
  // short line has nine fields, so it ends just before the inode. The line without a newline is
  // cut at 100 characters, after its inode at character 92, and so still counts.
  std::vector<Case> cases = {
      {"listening v4", std::string(Header) + tcpLine("00000000:1F90", "0A", "123456"), {{123456, 8080}}},
      {"established", std::string(Header) + tcpLine("00000000:1F90", "01", "123456"), {}},
      {"inode 0", std::string(Header) + tcpLine("00000000:1F90", "0A", "0"), {}},
      {"listening v6", std::string(Header) + tcpLine(v6, "0A", "77"), {{77, 3000}}},
      {"state is exact", std::string(Header) + tcpLine("00000000:1F90", "0a", "5"), {}},
      {"port over 16 bits", std::string(Header) + tcpLine("00000000:10000", "0A", "5"), {}},
      {"no colon", std::string(Header) + tcpLine("000000001F90", "0A", "5"), {}},
      {"bad inode", std::string(Header) + tcpLine("00000000:1F90", "0A", "12x"), {}},
      {"short line", std::string(Header) + "   0: 00000000:1F90 00000000:0000 0A 1 2 3 4 5\n", {}},
      // The first line is a header whatever it holds.
      {"no header", tcpLine("00000000:1F90", "0A", "9"), {}},
      {"no final newline", std::string(Header) + tcpLine("00000000:0050", "0A", "9").substr(0, 100), {{9, 80}}},
      {"later line wins",
       std::string(Header) + tcpLine("00000000:0016", "0A", "9") + tcpLine("00000000:0017", "0A", "9"),
       {{9, 23}}},
      {"long line ends the table",
       std::string(Header) + tcpLine("00000000:0016", "0A", "1") + std::string(70000, 'x') + "\n" +
           tcpLine("00000000:0017", "0A", "2"),
       {{1, 22}}},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.table), c.want) << c.what;
}

TEST(ListenInodes, AddsToWhatTheOtherTableFound) {
  ListenInodes got;
  listenInodes(std::string(Header) + tcpLine("0100007F:1F90", "0A", "1"), got);
  // The map is keyed by inode and the address plays no part, so one port on the IPv4 and the IPv6
  // loopback gives two entries.
  listenInodes(std::string(Header) + tcpLine("00000000000000000000000001000000:1F90", "0A", "2"), got);
  EXPECT_EQ(got, (ListenInodes{{1, 8080}, {2, 8080}}));
}

// The command name may itself hold spaces and parentheses, so fields are counted from the last
// ")": state, parent, group, session, terminal. Counting from the first one in "(odd) name) S 17
// 4242 4242 34817" would take "S" for the parent and 4242 for the terminal.
TEST(StatLine, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<std::pair<int, int>> want;  // ppid, tty
  };
  std::vector<Case> cases = {
      {"4242 (bash) S 17 4242 4242 34816 4242 4194304 ...", std::pair{17, 34816}},
      {"4242 (odd) name) S 17 4242 4242 34817 -1", std::pair{17, 34817}},
      {"9 ((x) (y) )) R 1 9 9 0 -1 4194560", std::pair{1, 0}},
      {"9 (a b) S x 9 9 y", std::pair{0, 0}},  // fields that do not read are 0
      {"9 (a) S 1 9 9", std::nullopt},         // fewer than five fields
      {"9 bash S 1 9 9 0", std::nullopt},      // no ")"
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = statLine(c.line);
    // This has to stop the test on a mismatch, because both optionals are dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(std::pair(got->ppid, got->tty), *c.want) << c.line;
    }
  }
}

// Only the state and the parent are needed here, so a line too short for statLine still gives 17.
// There is no empty result: whatever cannot be read comes back as 0.
TEST(StatParent, FieldsAfterTheLastParenthesis) {
  EXPECT_EQ(statParent("4242 (odd) name) S 17 4242"), 17);
  EXPECT_EQ(statParent("4242 (a) b) c) S 1\n"), 1);
  EXPECT_EQ(statParent("4242 (bash) S"), 0);
  EXPECT_EQ(statParent("4242 (bash) S x"), 0);
  EXPECT_EQ(statParent("4242 bash S 17"), 0);
  EXPECT_EQ(statParent(""), 0);
}

// For a known interpreter, the first argument that is neither empty nor an option gives the name,
// and only what follows it stays in args. So "node --inspect server.mjs 8080" becomes "server"
// with "8080". With no such argument the name stays and the options are kept, as in "node -i". An
// option's value is not told apart, so "--require hook.js app.js" gives "hook".
TEST(DisplayName, InterpreterRule) {
  using V = std::vector<std::string>;
  struct Case {
    std::string comm;
    V argv;
    std::string name;
    V args;
  };
  // The name is the last path component, less one known script ending: "app.test.js" gives
  // "app.test", while "run.sh" and "json.tool" stay whole. Case counts, both for the ending
  // ("APP.JS") and for the interpreter ("Node").
  std::vector<Case> cases = {
      {"bash", {"bash", "-l"}, "bash", {"-l"}},
      {"vim", {"vim"}, "vim", {}},
      {"node", {"node", "/opt/tools/bin/claude", "--resume"}, "claude", {"--resume"}},
      {"node", {"node", "--inspect", "server.mjs", "8080"}, "server", {"8080"}},
      {"python3", {"python3", "manage.py", "runserver"}, "manage", {"runserver"}},
      {"python3", {"python3", "-m", "json.tool", "data.json"}, "json.tool", {"data.json"}},
      {"deno", {"deno", "run", "main.ts"}, "run", {"main.ts"}},
      {"python3", {"python3"}, "python3", {}},
      {"node", {"node", "-i"}, "node", {"-i"}},
      {"node", {"node", "dist/"}, "dist", {}},
      {"node", {"node", "///"}, "/", {}},
      {"node", {"node", "APP.JS"}, "APP.JS", {}},
      {"node", {"node", "app.test.js", "-w"}, "app.test", {"-w"}},
      {"bun", {"bun", "x/run.sh"}, "run.sh", {}},
      {"node", {"node", "--require", "hook.js", "app.js"}, "hook", {"app.js"}},
      {"node", {"node", "a.cjs"}, "a", {}},
      {"python", {"python", "t.py"}, "t", {}},
      {"nodejs", {}, "nodejs", {}},
      {"Node", {"Node", "app.js"}, "Node", {"app.js"}},
      // An empty argument stays in the list but is never the script.
      {"node", {"node", "", "b.js", ""}, "b", {""}},
      {"cat", {"cat", "", "x"}, "cat", {"", "x"}},
  };
  for (auto& c : cases) {
    Named got = displayName(c.comm, c.argv);
    EXPECT_EQ(got.name, c.name) << c.comm << " " << testing::PrintToString(c.argv);
    EXPECT_EQ(got.args, c.args) << c.comm << " " << testing::PrintToString(c.argv);
  }
}

TEST(SplitCmdline, EmptyArgumentsStay) {
  using V = std::vector<std::string>;
  // The length is passed because the text holds NULs, at which a plain C string would end.
  EXPECT_EQ(splitCmdline(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
  // Trailing NULs are all dropped, so empty arguments survive only when something follows them.
  // The 15 bytes take in the literal's own terminator, which makes four NULs at the end.
  EXPECT_EQ(splitCmdline(std::string("node\0app.js\0\0\0", 15)), (V{"node", "app.js"}));
  // Even an empty text gives one empty argument, so the result has a first element in all of these
  // cases.
  EXPECT_EQ(splitCmdline(""), (V{""}));
  EXPECT_EQ(splitCmdline(std::string("\0\0", 2)), (V{""}));
  EXPECT_EQ(splitCmdline("no-nul"), (V{"no-nul"}));
}

// Rows are pid, parent, terminal. Children stand before their parents in places (102 before 101,
// 301 before 300), so descent must be found whatever the order of the rows.
TEST(Members, DescentAndTerminal) {
  // 100 is a shell on terminal 34816 with a child and grandchild; 200 was
  // re-parented but still runs on that terminal; 300 runs without a terminal
  // and 301 on another one.
  ProcTable table({
      {1, 0, 0},
      {301, 300, 34817},
      {100, 1, 34816},
      {102, 101, 34816},
      {101, 100, 0},
      {200, 1, 34816},
      {300, 1, 0},
      {400, 102, 0},
  });
  using V = std::vector<int>;
  // 101 and 400 have no terminal and come in by descent, 400 through 102 and 101; 200 comes in by
  // terminal alone. The result is sorted by pid.
  EXPECT_EQ(members(100, table), (V{100, 101, 102, 200, 400}));
  // No terminal matches nothing: every daemon has terminal 0.
  EXPECT_EQ(members(300, table), (V{300, 301}));
  // The root is a member even when the table does not know it.
  EXPECT_EQ(members(999, table), (V{999}));
  EXPECT_EQ(members(100, ProcTable()), (V{100}));
}

TEST(Collect, SortedNamedAndAgentsLeftOut) {
  std::map<int, std::string> names = {{10, "vite"}, {11, "claude"}, {12, "python"}, {13, "codex"}};
  Namer namer = [&](int pid) { return Named{names[pid], {"ignored"}}; };
  // Pairs are port and pid, given out of order. Pid 12 holds two ports and both are kept; 9229 and
  // 4000 go because their holders are named "claude" and "codex". The order is numeric: as text,
  // 10000 would come before 3000.
  auto got = collect({{10000, 12}, {8080, 10}, {3000, 12}, {9229, 11}, {4000, 13}}, namer);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].number, 3000);
  EXPECT_EQ(got[0].process, "python");
  EXPECT_EQ(got[1].number, 8080);
  EXPECT_EQ(got[1].process, "vite");
  EXPECT_EQ(got[2].number, 10000);
  EXPECT_TRUE(collect({}, namer).empty());
}
