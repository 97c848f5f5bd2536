#include "main/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace ad {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler reaches. Lock-free atomics, so that a handler may touch
// them in the middle of any code.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
// The first signal received; 0 before.
std::atomic<int> first_signal{0};
// Set once the run is over: a signal then ends the process by itself.
std::atomic<bool> ended{false};
// Where the handler wakes the watcher (non-blocking); -1 before.
std::atomic<int> wake_fd{-1};
// The signals that have the handler (the others stayed ignored).
std::atomic<bool> handled[NSIG];

void on_termination(int sig) {
  const int saved = errno;
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  // After `ended` is set, end() may already have read first_signal: this
  // signal must end the process by itself. The signal is blocked while its
  // handler runs, so the raise takes effect as the handler returns.
  if (ended.load()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else {
    const char byte = 1;
    // A full pipe holds wake-ups enough.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd.load(), &byte, 1);
  }
  errno = saved;
}

// Gives every handled signal its default action again.
void restore_defaults() {
  for (int sig : kSignals) {
    if (handled[sig].load()) ::signal(sig, SIG_DFL);
  }
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::install(
    Callbacks callbacks) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  // The handler must never wait.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::unique_ptr<TerminationSignals> signals(
      new TerminationSignals(std::move(callbacks), fds[0], fds[1]));
  try {
    signals->watcher_ = std::thread([s = signals.get()] { s->watch(); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  wake_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_termination;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) {
    struct sigaction inherited;
    if (::sigaction(sig, nullptr, &inherited) != 0) {
      const int err = errno;
      restore_defaults();
      return Error::from_errno(err);
    }
    if (inherited.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &action, nullptr) != 0) {
      const int err = errno;
      restore_defaults();
      return Error::from_errno(err);
    }
    handled[sig].store(true);
  }
  // A mask inherited from the parent would keep them pending for ever; the
  // threads started from here on take this thread's.
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : kSignals) {
    if (handled[sig].load()) sigaddset(&mask, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  return signals;
}

TerminationSignals::TerminationSignals(Callbacks callbacks, int read_fd,
                                       int write_fd)
    : callbacks_(std::move(callbacks)),
      read_fd_(read_fd),
      write_fd_(write_fd) {}

TerminationSignals::~TerminationSignals() {
  stop_watcher();
  ::close(read_fd_);
  // The write end stays open: a handler may be about to write to it.
}

void TerminationSignals::watch() {
  int seen = 0;
  for (;;) {
    // Waits in poll, not in read: ThreadSanitizer runs a signal's handler
    // at once only in a call it knows to block, and this thread may be the
    // one a signal is sent to.
    pollfd ready{read_fd_, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) continue;
    char byte;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    if (++seen == 1) {
      callbacks_.on_signal(first_signal.load());
      continue;
    }
    // A second request while the run still goes on: end now.
    callbacks_.on_force();
    restore_defaults();
    ::raise(first_signal.load());
  }
}

void TerminationSignals::stop_watcher() {
  if (!watcher_.joinable()) return;
  // A 0 byte stops it; every byte before it is a signal it still handles.
  const char stop = 0;
  while (::write(write_fd_, &stop, 1) < 0 && errno == EAGAIN) {
    std::this_thread::yield();
  }
  watcher_.join();
}

int TerminationSignals::end() {
  ended.store(true);
  stop_watcher();
  restore_defaults();
  const int sig = first_signal.load();
  if (sig != 0) ::raise(sig);
  return sig;
}

}  // namespace ad
