/*
 * Compares the whole environment list that buildEnv returns with an expected one, so position and
 * duplicates count as much as values, and checks which paths dirOrHome passes through and which it
 * replaces with the home directory.
 */
#include "session/env.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using dudave::session::buildEnv;
using dudave::session::dirOrHome;

TEST(BuildEnv, OrderAndOverrides) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::map<std::string, std::string> extra;
    std::vector<std::string> want;
  };
  const std::vector<std::string> fixed = {"TERM=xterm-256color", "COLORTERM=truecolor", "KELMO_PANE=k1",
                                          "KELMO_REMOTE=1"};
  // Puts the fixed entries between what came from the base and what is appended. It fits only
  // cases that leave the fixed variables alone; where one is overridden in place, the list is
  // written out in full.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    for (auto& f : fixed) head.push_back(f);
    for (auto& t : tail) head.push_back(t);
    return head;
  };
  // A repeated name keeps its first position but takes its last value: A=1, B=2, A=3 gives A=3,
  // B=2. Only the first = separates, so C==x survives whole.
  const std::vector<Case> cases = {
      {"neither LANG nor LC_ALL: LANG added last", {"A=1"}, {}, with({"A=1"}, {"LANG=C.UTF-8"})},
      {"LC_ALL alone: no LANG", {"LC_ALL=de_DE.UTF-8"}, {}, with({"LC_ALL=de_DE.UTF-8"}, {})},
      {"LANG empty: filled in where it stood", {"LANG=", "B=2"}, {}, with({"LANG=C.UTF-8", "B=2"}, {})},
      {"LANG set: kept", {"LANG=fr_FR.UTF-8"}, {}, with({"LANG=fr_FR.UTF-8"}, {})},
      {"LC_ALL empty counts as unset", {"LC_ALL="}, {}, with({"LC_ALL="}, {"LANG=C.UTF-8"})},
      {"our TERM keeps its place, fixed value wins",
       {"TERM=dumb", "A=1"},
       {},
       {"TERM=xterm-256color", "A=1", "COLORTERM=truecolor", "KELMO_PANE=k1", "KELMO_REMOTE=1", "LANG=C.UTF-8"}},
      {"extra overrides the fixed ones and adds its own",
       {"LANG=x"},
       {{"TERM", "vt100"}, {"ZED", "z"}, {"LANG", "y"}},
       {"LANG=y", "TERM=vt100", "COLORTERM=truecolor", "KELMO_PANE=k1", "KELMO_REMOTE=1", "ZED=z"}},
      {"entries without = are skipped, duplicates keep the first place",
       {"NOEQ", "A=1", "B=2", "A=3", "C==x"},
       {},
       with({"A=3", "B=2", "C==x"}, {"LANG=C.UTF-8"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildEnv("k1", c.extra, c.base), c.want);
  }
}

TEST(DirOrHome, FallsBackToHome) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/f";
  // The temporary stream closes at the end of the statement; the path then exists but is no
  // directory.
  std::ofstream(file) << "x";
  const char* home = getenv("HOME");
  // A std::string must not be built from null, which getenv returns when HOME is unset.
  std::string h = home ? home : "";
  EXPECT_EQ(dirOrHome(dir.path()), dir.path());
  EXPECT_EQ(dirOrHome(file), h);
  EXPECT_EQ(dirOrHome(dir.path() + "/missing"), h);
  EXPECT_EQ(dirOrHome(""), h);
}

}  // namespace
