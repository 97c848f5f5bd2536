#include "main/termination_signals.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace ad {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The number of the next signal queued on the signalfd `fd`, or 0.
int read_signal(int fd) {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

Result<TerminationSignals> TerminationSignals::block() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) {
    struct sigaction inherited;
    if (::sigaction(sig, nullptr, &inherited) == 0 &&
        inherited.sa_handler != SIG_IGN) {
      sigaddset(&set, sig);
    }
  }
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Error::from_errno(err);
  }
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Error::from_errno(err);
  }
  return TerminationSignals(set, fd);
}

TerminationSignals::TerminationSignals(TerminationSignals&& other) noexcept
    : set_(other.set_), fd_(std::exchange(other.fd_, -1)) {}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) ::close(fd_);
}

TerminationSignals::Watch::Watch(boost::asio::io_context& io, int fd,
                                 std::function<void(int)> on_signal)
    : descriptor_(io, fd), on_signal_(std::move(on_signal)) {
  wait();
}

void TerminationSignals::Watch::wait() {
  descriptor_.async_wait(
      boost::asio::posix::stream_descriptor::wait_read,
      [this](const boost::system::error_code& ec) {
        if (ec) return;
        if (int sig = read_signal(descriptor_.native_handle())) {
          on_signal_(sig);
        }
        wait();
      });
}

Result<std::unique_ptr<TerminationSignals::Watch>> TerminationSignals::watch(
    boost::asio::io_context& io, std::function<void(int)> on_signal) {
  // A descriptor of the watch's own: it closes it when discarded.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  return std::make_unique<Watch>(io, fd, std::move(on_signal));
}

int TerminationSignals::take() { return read_signal(fd_); }

void TerminationSignals::end_by(int signal) {
  for (int sig : kSignals) {
    if (sigismember(&set_, sig)) std::signal(sig, SIG_DFL);
  }
  if (signal != 0) std::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace ad
