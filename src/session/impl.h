// The inside of a Session, shared by its files (session.cpp: start and the
// three threads; handoff.cpp: pause, resume, snapshot, restore).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "base/event.h"
#include "base/mutex.h"
#include "os/pollfile.h"
#include "session/inqueue.h"
#include "session/modes.h"
#include "session/ring.h"
#include "session/session.h"

namespace dudave::session {

// Most bytes taken from the master for one chunk of output.
inline constexpr size_t ReadChunk = 32 * 1024;
// A read at least this long is taken for bulk output, and what else is
// already waiting in the terminal joins its chunk.
inline constexpr size_t BulkRead = 1024;

struct Session::Impl {
  explicit Impl(Ring r) : ring(std::move(r)) {}

  // Null only for a session restored dead. Set before any thread starts and
  // never replaced, so it is read without the lock.
  std::unique_ptr<os::PollFile> master;
  InQueue in{InputQueueSize, InputQueueBytes};
  // A write to the terminal failed: later input is discarded until the
  // session dies. Written by whoever holds the input queue's turn.
  std::atomic<bool> inputFailed{false};
  // The ring's file came from another process (a keeper, an upgrade's
  // predecessor): a shell we cannot wait for may be reaped there, and its
  // end is published in the file's record. Set before any thread starts.
  bool adoptedRing = false;
  // Input and output so far, in chunks; see Session::activity.
  std::atomic<uint64_t> activity{0};

  // Whether a gate or a viewer may have to hold the reader back, kept by
  // whoever changes them, so that the reader of an unpaced pane reads
  // without taking the lock first.
  void notePacedLocked() REQUIRES(mu) { paced.store(gate != nullptr || !viewers.empty(), std::memory_order_release); }
  std::atomic<bool> paced{false};

  void markActive() {
    activity.fetch_add(1);
    activityBell().ring();
  }

  Mutex mu;
  // In its memory file together with the session's record.
  Ring ring GUARDED_BY(mu);
  // Fed with every byte the ring takes, so it describes the ring's end.
  ModeTracker modes GUARDED_BY(mu);
  const void* owner GUARDED_BY(mu) = nullptr;
  Sink sink GUARDED_BY(mu);
  Gate gate GUARDED_BY(mu);
  // The viewers by owner, and for one that was skipped the position of the
  // first byte it missed.
  struct ViewerSlot {
    Viewer v;
    bool behind = false;
    int64_t missedFrom = 0;
  };
  std::map<const void*, ViewerSlot> viewers GUARDED_BY(mu);
  bool alive GUARDED_BY(mu) = true;
  int code GUARDED_BY(mu) = 0;
  // Fired by the reader when it stops; a fresh one for each reader.
  std::shared_ptr<Event> readDone GUARDED_BY(mu) = std::make_shared<Event>();
  bool pausing GUARDED_BY(mu) = false;
  // Signalled when `pausing` is cleared; the watcher waits on it before it
  // reaps a shell that ended during a pause.
  CondVar unpaused;
  // The shell has been reaped (or is not ours to signal): its pid may
  // already belong to another process.
  bool reaped GUARDED_BY(mu) = false;
  // The watcher has seen the shell end and waits for the pause to be over.
  bool exitHeld GUARDED_BY(mu) = false;

  // The reader's handle, which Resume replaces; taken with no other lock
  // held. The writer's and the watcher's are set once, before anyone else
  // can see the session, and joined by its destructor.
  Mutex threadMu;
  std::thread reader GUARDED_BY(threadMu);
  std::thread writer, watcher;

  // Each thread holds `self` so that the session outlives it.
  void readLoop(SessionPtr self);
  void writeLoop(SessionPtr self);
  // Holds the reader while the attached viewer's gate says it is behind.
  void waitForViewer();
  // Hands a chunk that the ring took at `at` to the viewers; one without
  // room is skipped, one that was skipped and has room again is reopened;
  // true while any is still behind.
  bool feedViewersLocked(std::string_view chunk, int64_t at) REQUIRES(mu);
  // Reopens the skipped viewers that have room again; true while any is
  // still behind.
  bool catchUpLocked() REQUIRES(mu);
  void watch(SessionPtr self, OnExit onExit);
  // Waits for the shell to end and reaps it, setting `reaped` under the
  // lock in the same step so Kill never signals a pid we no longer own.
  int waitExit(int pid) EXCLUDES(mu);

  // Starts the reader; fails when no thread could be made.
  Status startReaderLocked(const SessionPtr& self) REQUIRES(threadMu);
  // Starts reader, writer and watcher; on failure closes the master and the
  // queue (what did start then ends by itself) and returns the error.
  Status startThreads(const SessionPtr& self, OnExit onExit);
};

}  // namespace dudave::session
