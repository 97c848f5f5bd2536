#pragma once

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>

#include "base/error.h"

namespace ad {

/// The termination requests of a run: SIGTERM, SIGINT and SIGHUP, each
/// unless the parent left it ignored (nohup does so for SIGHUP), which
/// stays ignored.
///
/// They are blocked in every thread and read from a signalfd, so none is
/// lost: one that arrives while the run is busy is either handed to a
/// Watch or found by take() at the end. The process then ends by that
/// signal through end_by.
///
/// Made on the main thread before any other thread starts (threads inherit
/// the blocked set); used from that thread only. Move-constructible only.
class TerminationSignals {
 public:
  /// Blocks the signals. Fails with the OS error of signalfd.
  static Result<TerminationSignals> block();

  TerminationSignals(TerminationSignals&& other) noexcept;
  ~TerminationSignals();

  /// Hands each signal received to its callback while the io_context runs,
  /// until discarded; discard it before the io_context.
  class Watch {
   public:
    Watch(boost::asio::io_context& io, int fd,
          std::function<void(int)> on_signal);

   private:
    void wait();

    boost::asio::posix::stream_descriptor descriptor_;
    std::function<void(int)> on_signal_;
  };

  /// Starts a Watch calling `on_signal`. Fails with the OS error of dup.
  Result<std::unique_ptr<Watch>> watch(boost::asio::io_context& io,
                                       std::function<void(int)> on_signal);

  /// A signal received and not handed to a Watch, or 0; does not wait.
  int take();

  /// Gives the signals their default action again and unblocks them, so
  /// that one still pending, or `signal` when not 0, ends the process now.
  void end_by(int signal);

 private:
  TerminationSignals(sigset_t set, int fd) : set_(set), fd_(fd) {}

  sigset_t set_;
  int fd_;
};

}  // namespace ad
