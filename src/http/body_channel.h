#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/context_waiters.h"
#include "async/pending_handler.h"
#include "base/buffer.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "http/http_client.h"
#include "memory/charge.h"

namespace ad {

/// What a request that its caller cancelled ends with.
inline constexpr const char* kRequestCancelled = "request cancelled";

/// The size of the pieces a stream hands over (the last may be shorter).
inline constexpr size_t kStreamPieceBytes = 256 * 1024;
/// The bytes a stream keeps for its reader before it pauses the transfer.
inline constexpr uint64_t kStreamWindowBytes = 4 * 1024 * 1024;

/// What a stream of a body of `length` bytes holds against the memory
/// budget: the window and the piece being filled beside it, or the whole
/// body when that is less. Pure; any thread.
uint64_t stream_charge_for(uint64_t length);

/// How a BodyChannel reaches the transfer that feeds it. Both may be called
/// on any thread but the network thread's callbacks' own (they only queue
/// a request for it).
struct StreamControl {
  /// Lets a transfer that the channel paused go on.
  std::function<void()> resume;
  /// Ends the transfer with "request cancelled".
  std::function<void()> cancel;
};

/// A body handed from the network thread (the producer: a transfer's
/// callbacks) to one reader as it arrives: the BodyStream behind
/// HttpResponse::stream.
///
/// The producer's bytes fill pieces of kStreamPieceBytes, each published
/// when full, the last when the body ends. Bytes are outstanding from their
/// arrival until the reader lets go of them (its next call after the one
/// that gave them). The producer asks `admit` before it appends: once more
/// would pass kStreamWindowBytes, the answer is to pause, and the channel
/// calls `control.resume` when a call of the reader's brings the
/// outstanding bytes down to half the window. `window` holds the room for
/// all of that against the memory budget until the reader has read the
/// verdict or gone.
///
/// Owned by shared_ptr by the transfer while it runs and by the reader's
/// handle (`open_reader`); when the last copy of that handle goes before the
/// end, the transfer is cancelled (`control.cancel`) and the held bytes go
/// back at once. Cancelling a waiting reader (its cancellation slot:
/// terminal, partial or total) ends it with "request cancelled" and cancels
/// the transfer too. A reader waiting in an execution context that shuts
/// down is destroyed unresumed with that context's other work, and the
/// transfer cancelled: nothing is posted to a context that went away, as a
/// waiting reader is answered through its context's ContextWaiters.
///
/// Threads: one mutex guards all state; the producer's calls come from the
/// network thread, the reader's from any thread. Readers are resumed by a
/// post to their executor, never inline; no handler runs and no hook is
/// called under the mutex.
class BodyChannel final : public BodyStream,
                          public std::enable_shared_from_this<BodyChannel> {
 public:
  using Pieces = Result<std::vector<Buffer>>;

  /// The producer's choices for bytes that arrive.
  enum class Intake {
    kRoom,   // append them
    kPause,  // pause the transfer; they come again once it resumes
    kGone,   // the reader is gone: stop the transfer
  };

  /// A channel for a body of `length` bytes holding `window` (see
  /// stream_charge_for).
  BodyChannel(Charge window, uint64_t length, StreamControl control);

  /// The reader's handle on `channel`: when its last copy goes, the channel
  /// is abandoned (see above).
  static std::shared_ptr<BodyStream> open_reader(
      std::shared_ptr<BodyChannel> channel);

  /// BodyStream::next. The awaitable keeps the channel alive.
  boost::asio::awaitable<Pieces> next() override AD_EXCLUDES(mu_);
  /// BodyStream::held: what `window` holds now.
  uint64_t held() const override AD_EXCLUDES(mu_);

  /// Whether the producer is paused waiting for the reader. For checks and
  /// tests.
  bool paused() const AD_EXCLUDES(mu_);

  /// Producer: whether `n` more bytes may be appended now; a kPause answer
  /// is remembered, and the transfer resumed once there is room.
  Intake admit(size_t n) AD_EXCLUDES(mu_);
  /// Producer: appends bytes that `admit` let in (nothing after the reader
  /// went away). Fails only when memory for a piece cannot be had.
  Status append(std::string_view bytes) AD_EXCLUDES(mu_);
  /// Producer: the body ended, whole (ok) or with the error a whole body
  /// would hold in `body_status`. Ignored after the reader went away.
  void end(Status verdict) AD_EXCLUDES(mu_);

 private:
  // Where readers wait, one per execution context (context_owned).
  using Readers = ContextWaiters<BodyChannel*, Pieces>;

  // What closing the channel takes out of it, to be let go of after the
  // mutex.
  struct Closed {
    // Where the reader was waiting, to be answered there.
    std::shared_ptr<Readers> waiting_in;
    std::deque<Buffer> ready;
    std::string filling;
    Charge window;
    bool running = false;  // the transfer had not ended
  };

  // Starts one call of the reader's.
  void wait(PendingHandler<Pieces> handler) AD_EXCLUDES(mu_);
  // The reader's cancellation slot fired.
  void cancel_wait() AD_EXCLUDES(mu_);
  // The reader's handle is gone.
  void abandon() AD_EXCLUDES(mu_);
  // The execution context of the waiting reader shut down: its handler is
  // gone, unresumed.
  void orphan() AD_EXCLUDES(mu_);
  // Stops the producer, moving what it held to `closed`; the reader's
  // verdict is "request cancelled" when `cancelled` and none was known.
  void close(bool cancelled, Closed& closed) AD_REQUIRES(mu_);

  // Queues the piece being filled.
  void publish() AD_REQUIRES(mu_);
  // Every queued piece, now counted as given.
  Pieces hand_over() AD_REQUIRES(mu_);
  // The verdict, as the reader's last answer; the held bytes go back.
  Pieces final_answer() AD_REQUIRES(mu_);
  // When there is an answer for the waiting reader: moves it to `answer`,
  // and where the reader waits to `waiting_in`, to be answered there.
  void answer_waiter(std::shared_ptr<Readers>& waiting_in, Pieces& answer)
      AD_REQUIRES(mu_);

  const uint64_t length_;
  const StreamControl control_;

  mutable Mutex mu_;
  Charge window_ AD_GUARDED_BY(mu_);
  // Bytes appended so far.
  uint64_t received_ AD_GUARDED_BY(mu_) = 0;
  std::string filling_ AD_GUARDED_BY(mu_);
  std::deque<Buffer> ready_ AD_GUARDED_BY(mu_);
  // Bytes received that the reader has not let go of.
  uint64_t outstanding_ AD_GUARDED_BY(mu_) = 0;
  // Bytes of the pieces the reader's last call gave.
  uint64_t given_ AD_GUARDED_BY(mu_) = 0;
  bool paused_ AD_GUARDED_BY(mu_) = false;
  // How the body ended, once known.
  std::optional<Status> verdict_ AD_GUARDED_BY(mu_);
  // The reader went away or was cancelled: the producer stops.
  bool closed_ AD_GUARDED_BY(mu_) = false;
  // Where the reader's handler waits for an answer, while it does.
  std::shared_ptr<Readers> waiting_in_ AD_GUARDED_BY(mu_);
};

}  // namespace ad
