#include "daemon/exec.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/hostenv.h"
#include "support/testutil.h"

using namespace dudave;
using namespace dudave::daemon;
using namespace std::chrono_literals;

namespace {

class Exec : public HostEnv {
 protected:
  Reply run(std::vector<std::string> argv, std::string cwd = "", int64_t timeoutMs = 0,
            const std::string& path = "/usr/bin:/bin", int64_t maxReply = 64 << 20) {
    ExecArgs m;
    m.argv = std::move(argv);
    m.cwd = std::move(cwd);
    m.timeoutMs = timeoutMs;
    return runExec(m, path, maxReply, clock);
  }
  // Runs a command whose limit is `timeoutMs` on the test's clock, which is
  // moved past the limit once the command has written `ready` (a pid and a
  // line end): however slow the machine, the limit ends it at that point.
  Reply runPastTheLimit(std::vector<std::string> argv, int64_t timeoutMs, const std::string& ready) {
    Reply r;
    std::thread t([&] { r = run(std::move(argv), "", timeoutMs); });
    EXPECT_TRUE(testutil::eventually([&] { return readAll(at(ready)).ends_with("\n"); }, 60s));
    clock.advance(std::chrono::milliseconds(timeoutMs));
    t.join();
    return r;
  }
  ManualClock clock;
  static std::string out(const Reply& r) { return r.fields.value("stdout", std::string("<none>")); }
  static std::string err(const Reply& r) { return r.fields.value("stderr", std::string("<none>")); }
  static int code(const Reply& r) { return r.fields.value("code", -99); }
};

}  // namespace

TEST_F(Exec, ExitStatuses) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, 3},         {{"false"}, 1}, {{"true"}, 0},
      {{"sh", "-c", "kill -TERM $$"}, -1},  // a signal is -1, not 128+n
      {{"sh", "-c", "kill -KILL $$"}, -1},
  };
  for (auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.error, "") << c.argv.back();
    EXPECT_EQ(code(r), c.code) << c.argv.back();
    EXPECT_EQ(out(r), "") << c.argv.back();
    EXPECT_EQ(err(r), "") << c.argv.back();
  }
  auto r = run({"sh", "-c", "exit 3"});
  EXPECT_EQ(json::encode(r.fields), R"({"code":3,"stderr":"","stdout":""})");
}

TEST_F(Exec, MissingProgramIsTheShellsStatus) {
  auto r = run({"no-such-program-xyz", "arg"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(code(r), 127);
  EXPECT_NE(err(r).find("no-such-program-xyz"), std::string::npos) << err(r);
}

TEST_F(Exec, ArgumentsReachTheProgramUnchanged) {
  std::vector<std::string> args = {"a b", "\"dq\"", "'sq'", "$HOME", "$(touch pwned)", "*", "; echo x", "", "`id`"};
  std::vector<std::string> argv = {"printf", "[%s]\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  std::string want;
  for (auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out(r), want);
  EXPECT_FALSE(exists(at("pwned")));
}

TEST_F(Exec, LoginPathAndEnvironment) {
  ::mkdir(at("bin").c_str(), 0755);
  writeFile(at("bin/hello-tool"), "#!/bin/sh\necho tool \"$PATH\"\n", 0755);
  std::string path = at("bin") + ":/usr/bin:/bin";
  ::setenv("PATH", "/inherited/only", 1);
  auto r = run({"hello-tool"}, "", 0, path);
  EXPECT_EQ(out(r), "tool " + path + "\n");
  // Exactly one PATH reaches the program.
  r = run({"sh", "-c", "env | grep -c '^PATH='"}, "", 0, path);
  EXPECT_EQ(out(r), "1\n");
  // Standard input is the null device: cat ends at once.
  r = run({"cat"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(out(r), "");
}

TEST_F(Exec, WorkingDirectory) {
  ::mkdir(at("src").c_str(), 0755);
  struct Case {
    std::string cwd, want;
  } cases[] = {
      {"", home()}, {"~", home()}, {"~/src", at("src")}, {"src", at("src")}, {"/", "/"},
  };
  for (auto& c : cases) {
    auto r = run({"pwd"}, c.cwd);
    EXPECT_EQ(out(r), c.want + "\n") << c.cwd;
  }
  auto r = run({"pwd"}, "missing");
  EXPECT_EQ(r.error, "chdir " + at("missing") + ": no such file or directory");
  EXPECT_TRUE(r.fields.is_null());
}

TEST_F(Exec, EmptyArgv) {
  auto r = run({});
  EXPECT_EQ(r.error, "empty argv");
  EXPECT_TRUE(r.fields.is_null());
}

TEST_F(Exec, TimeoutKillsTheWholeGroup) {
  // The command itself, and a job it left behind holding its output open.
  auto r = runPastTheLimit({"sh", "-c", "sleep 600 & echo $! > bg.pid; echo partial; exec sleep 600"}, 1'500, "bg.pid");
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(r.fields.is_null());
  pid_t bg = std::stoi(readAll(at("bg.pid")));
  EXPECT_TRUE(waitGone(bg));

  // The command ends in time, but its job keeps stdout open past the limit.
  r = runPastTheLimit({"sh", "-c", "sleep 600 & echo $! > bg2.pid"}, 1'500, "bg2.pid");
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(waitGone(std::stoi(readAll(at("bg2.pid")))));

  // A job that let go of the output is left alone when the command ends in
  // time (the clock never moves).
  r = run({"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $! > bg3.pid"}, "", 5'000);
  EXPECT_EQ(r.error, "");
  pid_t bg3 = std::stoi(readAll(at("bg3.pid")));
  EXPECT_EQ(::kill(bg3, 0), 0);
  ::kill(bg3, SIGKILL);
}

TEST_F(Exec, LargeOutputOnBothStreams) {
  // Several MiB on each pipe at once: reading only one at a time would stall
  // the writer on the other.
  auto r =
      run({"sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' o & head -c 4000000 /dev/zero | tr '\\0' e >&2; wait"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(code(r), 0);
  EXPECT_EQ(out(r), std::string(5'000'000, 'o'));
  EXPECT_EQ(err(r), std::string(4'000'000, 'e'));
}

TEST_F(Exec, OutputPastTheReplyBoundIsEfbig) {
  constexpr int64_t bound = 1 << 20;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string error;
    size_t outSize;
  } cases[] = {
      // Plain text just below the bound comes back whole.
      {"text within", {"sh", "-c", "head -c 900000 /dev/zero | tr '\\0' x"}, "", 900000},
      // Bytes that the JSON writer escapes weigh what they will take in the
      // reply, not what they take in the pipe.
      {"escaped bytes", {"sh", "-c", "head -c 300000 /dev/zero"}, "efbig", 0},
      // Output without end, on either stream.
      {"endless stdout", {"yes"}, "efbig", 0},
      {"endless stderr", {"sh", "-c", "yes >&2"}, "efbig", 0},
  };
  for (auto& c : cases) {
    // The time limit would say "timeout": these end at the bound.
    auto r = run(c.argv, "", 60'000, "/usr/bin:/bin", bound);
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(out(r).size(), c.outSize) << c.what;
    }
  }
  // The whole process group goes, like at the time limit.
  auto r = run({"sh", "-c", "sleep 30 & echo $! > flood.pid; yes"}, "", 60'000, "/usr/bin:/bin", bound);
  EXPECT_EQ(r.error, "efbig");
  EXPECT_TRUE(waitGone(std::stoi(readAll(at("flood.pid")))));
}
