// Helpers of the session tests: a sink that records output, an exit
// recorder, and an environment (temporary HOME, SHELL=/bin/sh) under which
// real login shells start predictably.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "session/ring.h"
#include "session/session.h"
#include "support/testutil.h"

namespace sessiontest {

using namespace std::chrono_literals;
using dudave::session::Session;
using dudave::session::SessionPtr;

// Output handed to a sink, in order. Sinks and callbacks share the state,
// so a session that outlives its test's recorder touches nothing freed.
class Recorder {
 public:
  dudave::session::Sink sink() {
    return [st = st_](std::string chunk) {
      std::lock_guard lk(st->mu);
      st->out += chunk;
      st->cv.notify_all();
    };
  }
  // True once `needle` has arrived (bounded wait).
  bool waitFor(const std::string& needle, std::chrono::milliseconds d = 60s) {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, d, [&]() REQUIRES(st_->mu) { return st_->out.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lk(st_->mu);
    return st_->out;
  }

 private:
  struct State {
    dudave::Mutex mu;
    dudave::CondVar cv;
    std::string out GUARDED_BY(mu);
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The exit code handed to onExit, and how often it was called.
class ExitRecorder {
 public:
  dudave::session::OnExit fn() {
    return [st = st_](const SessionPtr& s) {
      std::lock_guard lk(st->mu);
      ++st->calls;
      st->code = s->exitState().code;
      st->cv.notify_all();
    };
  }
  std::optional<int> wait(std::chrono::milliseconds d = 60s) {
    std::unique_lock lk(st_->mu);
    if (!st_->cv.wait_for(lk, d, [&]() REQUIRES(st_->mu) { return st_->calls > 0; })) return std::nullopt;
    return st_->code;
  }
  int calls() {
    std::lock_guard lk(st_->mu);
    return st_->calls;
  }

 private:
  struct State {
    dudave::Mutex mu;
    dudave::CondVar cv;
    int calls GUARDED_BY(mu) = 0;
    int code GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline void setEnv(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// A temporary HOME and SHELL=/bin/sh for the duration of a test; every
// session started through it is killed at the end, and its threads must be
// gone (the object freed) soon after.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HOME", "SHELL", "LANG", "LC_ALL", "ENV"}) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setEnv("HOME", home_.path().c_str());
    setEnv("SHELL", "/bin/sh");
    setEnv("ENV", nullptr);
  }

  void TearDown() override {
    for (auto& s : started_) {
      if (auto p = s.lock()) p->kill();
    }
    // Polled: the last reference goes on a session thread, which nothing announces.
    for (auto& s : started_)
      EXPECT_TRUE(testutil::eventually([&] { return s.expired(); })) << "a session outlived its shell";
    for (auto& [n, v] : saved_) setEnv(n.c_str(), v ? v->c_str() : nullptr);
  }

  SessionPtr start(const std::string& key, ExitRecorder& exits, const std::map<std::string, std::string>& env = {},
                   const std::string& cwd = "", uint16_t cols = 80, uint16_t rows = 24) {
    auto s = Session::start(key, cwd, cols, rows, env, exits.fn());
    if (!s) {
      ADD_FAILURE() << "start: " << s.error().text;
      return nullptr;
    }
    track(*s);
    return *s;
  }

  void track(const SessionPtr& s) { started_.push_back(s); }

  // Attaches `rec` for live output from `since` and returns the replay.
  static std::string attach(Session& s, Recorder& rec, int64_t since = 0) {
    std::string replay;
    s.attach(&rec, since, [&](std::string data, int64_t, bool) {
      replay = std::move(data);
      return rec.sink();
    });
    return replay;
  }

  // Everything the ring holds from `since`. Leaves the session unattached.
  static dudave::session::Replayed ring(Session& s, int64_t since = 0) {
    dudave::session::Replayed r;
    int owner = 0;
    s.attach(&owner, since, [&](std::string data, int64_t from, bool reset) {
      r = {std::move(data), from, reset};
      return dudave::session::Sink();
    });
    s.detach(&owner);
    return r;
  }

  const std::string& home() const { return home_.path(); }

 private:
  testutil::TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::weak_ptr<Session>> started_;
};

}  // namespace sessiontest
