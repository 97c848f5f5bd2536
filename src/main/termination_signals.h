#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace ad {

/// The termination requests of a run: SIGTERM, SIGINT and SIGHUP, each
/// unless the parent left it ignored (nohup does so for SIGHUP), which
/// stays ignored.
///
/// A handler runs in whichever thread a signal reaches (one sent to a
/// single thread with tgkill included, since no thread blocks them): it
/// records the first signal and wakes a watcher thread through a pipe.
/// The watcher waits for nothing else, so a signal is seen whatever the
/// other threads are doing: it hands the first signal to `on_signal`, and
/// should a second come while the run still goes on (its main thread held
/// up, say, by a disk that does not answer), it calls `on_force` and ends
/// the process at once by the first signal. Calls that a signal interrupts
/// go on (SA_RESTART).
///
/// No signal is lost: end() ends the process by the first one received,
/// and from the moment end() begins, a signal ends the process by itself.
///
/// A signal handler can reach no object: what it records lives in the
/// implementation's atomics (lock-free, so the handler may touch them), the
/// one piece of process-wide state, so there is one of these per process.
/// Made and ended on the main thread; `on_signal` and `on_force` run on the
/// watcher thread, so they must be thread-safe and outlive the object.
class TerminationSignals {
 public:
  struct Callbacks {
    /// The first signal: ask the run to end.
    std::function<void(int)> on_signal;
    /// A second signal before end(): remove what must not stay behind,
    /// right before the process ends by the first signal.
    std::function<void()> on_force;
  };

  /// Starts the watcher, installs the handlers and unblocks the signals in
  /// the calling thread (threads started later take its mask): call on the
  /// main thread before any other thread starts. Fails with the OS error of
  /// the pipe, of starting the thread, or of sigaction (nothing is installed
  /// then).
  static Result<std::unique_ptr<TerminationSignals>> install(
      Callbacks callbacks);

  /// Stops the watcher, unless end() did.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  /// Gives the signals their default action again, stops the watcher, and
  /// ends the process by the first signal received, if any (raised, so
  /// that the parent sees it as the cause of death). Returns 0 when none
  /// came; a signal from here on ends the process by itself. Call once, as
  /// the last step of the run.
  int end();

 private:
  TerminationSignals(Callbacks callbacks, int read_fd, int write_fd);
  void watch();
  void stop_watcher();

  Callbacks callbacks_;
  int read_fd_;
  int write_fd_;
  std::thread watcher_;
};

}  // namespace ad
