/*
 * Checks how readOwnFile, writeOwnFile and ownDir treat a path where something unexpected may
 * stand: a link, a pipe, an overlong file, another user's property. The table tests give each case
 * a fresh temporary directory, let its plant function set the scene, make the call, and compare
 * the result, the error text and what is left on disk. Cases that need another owner join the
 * tables only under root. The last test calls ownDir from several threads on one path, to show
 * that losing a race to create it is no error.
 */
#include "os/ownfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/testutil.h"

using namespace dudave;

namespace {

// Only root can give a file to another user; the cases that need it are
// skipped for anyone else.
constexpr uid_t Nobody = 65534;
bool canChown() { return ::geteuid() == 0; }

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the path itself, not through a link. The struct starts zeroed, so a missing path yields
// 0, which the ownDir test relies on.
mode_t permOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The mask can only be read by setting it, so it is 0 for a moment for the whole process; no other
// thread should be creating files then.
mode_t umaskNow() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A directory that cannot be opened gives an empty set, the same as an empty one.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (d) {
    auto* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(OwnFiles, ReadRefusesWhatIsNotOursOrTooLong) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& dir)> plant;
    std::string want;   // the contents read, when it succeeds
    std::string error;  // else: the error's text after "PATH"
  };
  std::vector<Case> cases = {
      {"our file", [](auto& p, auto&) { put(p, "0123456789"); }, "0123456789", ""},
      {"empty file", [](auto& p, auto&) { put(p, ""); }, "", ""},
      {"one byte too long", [](auto& p, auto&) { put(p, "0123456789x"); }, "", ": larger than 10 bytes"},
      // Sparse: a long file costs no disk, and must cost no memory either.
      {"huge file",
       [](auto& p, auto&) {
         // truncate needs an existing file, so an empty one is made first and then stretched to 4
         // GiB.
         put(p, "");
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 32), 0);
       },
       "", ": larger than 10 bytes"},
      {"missing", [](auto&, auto&) {}, "", ""},
      {"named pipe", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "", ": not a regular file"},
      {"link to /dev/zero", [](auto& p, auto&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "", ""},
      {"link to a file of ours",
       [](auto& p, auto& d) {
         put(d + "/mine", "0123");
         ASSERT_EQ(::symlink((d + "/mine").c_str(), p.c_str()), 0);
       },
       "", ""},
      {"directory", [](auto& p, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "", ": not a regular file"},
  };
  if (canChown()) {
    cases.push_back({"file of another user",
                     [](auto& p, auto&) {
                       // Root could open this file whatever its mode, so the refusal expected here
                       // has to come from the owner check.
                       put(p, "0123");
                       ASSERT_EQ(::chown(p.c_str(), Nobody, Nobody), 0);
                     },
                     "", ": owned by uid 65534, not by us"});
  }
  // The errors of open(2) itself carry its own text.
  const std::map<std::string, std::string> openErrors = {
      {"missing", ": no such file or directory"},
      {"link to /dev/zero", ": too many levels of symbolic links"},
      {"link to a file of ours", ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/f";
    c.plant(path, dir.path());
    // The limit is inclusive: the ten bytes of "0123456789" are read, while the eleven of
    // "0123456789x" are refused.
    auto r = os::readOwnFile(path, 10);
    // Looked up first, because these cases leave their error field empty and would otherwise be
    // taken for successes below.
    if (auto e = openErrors.find(c.what); e != openErrors.end()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, "open " + path + e->second) << c.what;
    } else if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, path + c.error) << c.what;
    }
  }
}

TEST(OwnFiles, WriteReplacesWhateverStandsThereAndNeverWritesThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& dir)> plant;
  };
  // Plants a link at the given name that leads to the victim file, so any write that follows it
  // shows up as changed victim contents.
  auto linkToVictim = [](const std::string& at, const std::string& dir) {
    ASSERT_EQ(::symlink((dir + "/victim").c_str(), at.c_str()), 0);
  };
  std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}},
      {"an older file", [](auto& p, auto&) { put(p, "a much longer older content"); }},
      {"a link to a file of the user's", linkToVictim},
      {"a named pipe", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Names that a fixed temporary name would have been opened through.
      {"links at the names of a fixed temporary",
       [&](auto& p, auto& d) {
         linkToVictim(p + ".tmp", d);
         linkToVictim(d + "/.f.tmp", d);
       }},
  };
  if (canChown()) {
    cases.push_back({"a file of another user", [](auto& p, auto&) {
                       put(p, "theirs");
                       ASSERT_EQ(::chown(p.c_str(), Nobody, Nobody), 0);
                     }});
  }
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/f";
    // Made before the plant step and before the names are listed, so it counts among the names
    // expected afterwards.
    put(dir.path() + "/victim", "precious");
    c.plant(path, dir.path());
    // Listed after planting, so links a case has set at other names must still be there at the
    // end.
    const auto before = namesIn(dir.path());

    auto st = os::writeOwnFile(path, "new content", 0750);
    ASSERT_TRUE(st) << c.what << ": " << st.error().text;
    EXPECT_EQ(slurp(path), "new content") << c.what;
    // The asked mode is still cut by the umask: with 022 it stays 0750, with 077 it becomes 0700.
    EXPECT_EQ(permOf(path), 0750 & ~umaskNow()) << c.what;
    auto back = os::readOwnFile(path, 100);
    EXPECT_TRUE(back && *back == "new content") << c.what;
    EXPECT_EQ(slurp(dir.path() + "/victim"), "precious") << c.what;
    // No temporary file is left behind.
    auto after = namesIn(dir.path());
    // The name goes into both sets because some cases start without it: for "nothing", before is
    // {victim} and after is {f, victim}. Any further difference is a stray or lost file.
    after.insert("f");
    auto want = before;
    want.insert("f");
    EXPECT_EQ(after, want) << c.what;
  }
}

TEST(OwnFiles, FailedWriteLeavesNothing) {
  testutil::TempDir dir;
  // A directory cannot be renamed over; the path stays as it was.
  const std::string path = dir.path() + "/d";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  put(path + "/inside", "x");
  auto st = os::writeOwnFile(path, "data", 0600);
  ASSERT_FALSE(st);
  // Only the start is compared, which shows that the rename was the step that failed; the system's
  // reason after it is left open.
  EXPECT_EQ(st.error().text.rfind("rename " + path + ": ", 0), 0u) << st.error().text;
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"d"});
  EXPECT_EQ(slurp(path + "/inside"), "x");

  // No directory to write in.
  st = os::writeOwnFile(dir.path() + "/none/f", "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("no such file or directory"), std::string::npos) << st.error().text;
}

TEST(OwnFiles, OwnDirTrustsOnlyOurRealDirectory) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& top)> plant;
    // In a failing case a nonzero value is the mode the directory must still have, and 0 skips
    // that check.
    mode_t mode;        // the mode after a success
    std::string error;  // else: the error's text after "PATH"
  };
  std::vector<Case> cases = {
      {"missing", [](auto&, auto&) {}, 0750, ""},
      {"missing with its parent", [](auto& p, auto& top) { ::rmdir(top.c_str()); }, 0750, ""},
      {"ours", [](auto& p, auto&) { ::mkdir(p.c_str(), 0700); }, 0700, ""},
      {"ours, readable by all",
       [](auto& p, auto&) {
         ::mkdir(p.c_str(), 0755);
         ::chmod(p.c_str(), 0755);
       },
       0755, ""},
      {"ours, writable by all",
       [](auto& p, auto&) {
         ::mkdir(p.c_str(), 0777);
         ::chmod(p.c_str(), 01777);
       },
       0755, ""},
      {"ours, not writable by us",
       [](auto& p, auto&) {
         ::mkdir(p.c_str(), 0500);
         ::chmod(p.c_str(), 0500);
       },
       0700, ""},
      {"a link to a directory of ours",
       [](auto& p, auto& top) {
         ::mkdir((top + "/real").c_str(), 0700);
         ::symlink((top + "/real").c_str(), p.c_str());
       },
       0, ": not a directory"},
      {"a dangling link", [](auto& p, auto& top) { ::symlink((top + "/nowhere").c_str(), p.c_str()); }, 0,
       ": not a directory"},
      {"a file", [](auto& p, auto&) { put(p, ""); }, 0, ": not a directory"},
  };
  if (canChown()) {
    cases.push_back({"another user's",
                     [](auto& p, auto&) {
                       ::mkdir(p.c_str(), 0777);
                       ::chmod(p.c_str(), 0777);
                       ASSERT_EQ(::chown(p.c_str(), Nobody, Nobody), 0);
                     },
                     0777, ": owned by uid 65534, not by us"});
  }
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    const std::string top = tmp.path() + "/top";
    // A level of its own, so that a case can remove it and leave ownDir two directories to make.
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    const std::string path = top + "/d";
    // With no mask, the modes the cases plant and those ownDir sets come out exactly as given. The
    // old mask is put back before the assertions, which may leave the test early.
    const mode_t mask = ::umask(0);
    c.plant(path, top);
    // A new directory gets 0750. One already ours loses the bits outside 0755 and ends with full
    // owner access: 01777 becomes 0755, 0500 becomes 0700, and 0700 stays.
    auto st = os::ownDir(path, 0750, 0755);
    ::umask(mask);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().text;
      EXPECT_EQ(permOf(path), c.mode) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text, path + c.error) << c.what;
      // Nothing was changed through the link or in another's directory.
      if (c.mode) {
        EXPECT_EQ(permOf(path), c.mode) << c.what;
      }
      // Only the link case makes "real", which must keep 0700; elsewhere it is missing and permOf
      // gives 0.
      EXPECT_EQ(permOf(top + "/real"), ::access((top + "/real").c_str(), F_OK) == 0 ? 0700u : 0u) << c.what;
    }
  }
  // Below a file nothing can be made: mkdir's own error.
  testutil::TempDir tmp;
  put(tmp.path() + "/file", "");
  auto st = os::ownDir(tmp.path() + "/file/d", 0700, 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "mkdir " + tmp.path() + "/file: not a directory");
}

}  // namespace

// Two commands started at once both make the daemon's directories: whichever
// loses the race to mkdir must still succeed.
TEST(OwnFiles, OwnDirMadeByManyAtOnceSucceedsForAll) {
  testutil::TempDir dir;
  // Each round takes a new path with both levels missing, since only the first creation can race.
  for (int round = 0; round < 200; round++) {
    const std::string path = dir.path() + "/d" + std::to_string(round) + "/sub";
    std::atomic<int> ready{0};
    // Sized before the threads start; each writes only its own slot, and the slots are read after
    // the joins, so no lock is needed.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        ready++;
        // Spins until all four threads have arrived, so that their calls overlap as closely as
        // possible.
        while (ready.load() < 4) {
        }
        if (auto st = os::ownDir(path, 0700, 0700); !st) errors[t] = st.error().text;
      });
    }
    // All are joined before the first assertion, since leaving the test with a joinable thread
    // would terminate the program.
    for (auto& th : threads) th.join();
    for (auto& e : errors) ASSERT_EQ(e, "") << "round " << round;
  }
}
