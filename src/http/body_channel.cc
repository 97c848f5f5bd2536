/*
 * Passes a response body from a producer to one reader through a bounded window. append fills
 * pieces and publish queues them; each call of next goes through wait, which lets go of the bytes
 * given last time, may resume the producer, and then answers or parks the reader. end records the
 * verdict, which is given only after the queued pieces. Cancellation, a dropped handle and a
 * context shutdown all meet in close. Methods settle the state under the mutex and call hooks or
 * deliver answers after releasing it, so that those calls can enter the channel again without
 * deadlock.
 */
#include "http/body_channel.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <new>
#include <utility>

namespace ad {

uint64_t stream_charge_for(uint64_t length) {
  // A 1 MiB body is charged 1 MiB, a 10 MiB body 4 MiB plus 256 KiB.
  return std::min(kStreamWindowBytes + kStreamPieceBytes, length);
}

BodyChannel::BodyChannel(Charge window, uint64_t length, StreamControl control)
    : length_(length),
      control_(std::move(control)),
      window_(std::move(window)) {}

std::shared_ptr<BodyStream> BodyChannel::open_reader(
    std::shared_ptr<BodyChannel> channel) {
  // Read before the capture below moves channel away. The handle has its own reference count, and
  // its deleter frees nothing directly: it abandons the channel and drops the reference it owns.
  BodyChannel* raw = channel.get();
  return std::shared_ptr<BodyStream>(
      raw, [channel = std::move(channel)](BodyStream*) mutable {
        channel->abandon();
        channel.reset();
      });
}

boost::asio::awaitable<BodyChannel::Pieces> BodyChannel::next() {
  auto initiation = [self = shared_from_this()](auto handler) {
    self->wait(PendingHandler<Pieces>(std::move(handler)));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(Pieces)>(std::move(initiation),
                                                   boost::asio::use_awaitable);
}

uint64_t BodyChannel::held() const {
  MutexLock lock(mu_);
  return window_.bytes();
}

bool BodyChannel::paused() const {
  MutexLock lock(mu_);
  return paused_;
}

void BodyChannel::wait(PendingHandler<Pieces> handler) {
  handler.on_cancel(
      [weak = weak_from_this()](boost::asio::cancellation_type type) {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial |
                     cancellation_type::total)) == cancellation_type::none) {
          return;
        }
        if (auto self = weak.lock()) self->cancel_wait();
      });
  std::shared_ptr<Readers> readers = context_owned<Readers>(handler.context());
  std::optional<Pieces> answer;
  bool resume = false;
  {
    MutexLock lock(mu_);
    // The exchange zeroes given_, so the same bytes are not subtracted again by a later call.
    outstanding_ -= std::exchange(given_, 0);
    // With 4 MiB outstanding, letting go of 1 MiB leaves the transfer paused and letting go of 2
    // MiB resumes it. The gap keeps it from stopping and starting around the limit.
    if (paused_ && outstanding_ <= kStreamWindowBytes / 2) {
      paused_ = false;
      resume = true;
    }
    if (!ready_.empty()) {
      answer = hand_over();
    } else if (verdict_) {
      answer = final_answer();
    } else if (readers->add(this, handler, [weak = weak_from_this()] {
                 if (auto self = weak.lock()) self->orphan();
               })) {
      waiting_in_ = std::move(readers);
    }
    // Else the context is going away, and the handler with it.
  }
  if (resume) control_.resume();
  // Posted directly: the reader calls from within its context, which is
  // alive while it runs.
  if (answer) handler.deliver(std::move(*answer));
}

void BodyChannel::cancel_wait() {
  Closed closed;
  {
    MutexLock lock(mu_);
    // An answer already on its way stands.
    if (!waiting_in_) return;
    close(true, closed);
  }
  control_.cancel();
  closed.waiting_in->deliver(this, Error(kRequestCancelled));
}

void BodyChannel::abandon() {
  Closed closed;
  {
    MutexLock lock(mu_);
    close(false, closed);
  }
  // False once the body has ended or the channel was closed before, so dropping the handle after a
  // normal end cancels nothing.
  if (closed.running) control_.cancel();
  // Only a call that no handle keeps company can still wait here.
  if (closed.waiting_in) {
    closed.waiting_in->deliver(this, Error(kRequestCancelled));
  }
}

void BodyChannel::orphan() {
  Closed closed;
  {
    MutexLock lock(mu_);
    // Whether or not an answer was on its way: it did not reach the reader.
    close(true, closed);
  }
  if (closed.running) control_.cancel();
}

void BodyChannel::close(bool cancelled, Closed& closed) {
  // Must be read before closed_ is set: only the first close of an unfinished transfer reports it
  // as running.
  closed.running = !verdict_ && !closed_;
  closed_ = true;
  if (cancelled && !verdict_) verdict_ = Error(kRequestCancelled);
  closed.waiting_in = std::exchange(waiting_in_, nullptr);
  closed.ready.swap(ready_);
  closed.filling.swap(filling_);
  closed.window = std::move(window_);
}

BodyChannel::Intake BodyChannel::admit(size_t n) {
  MutexLock lock(mu_);
  if (closed_) return Intake::kGone;
  // Bytes always fit an empty window, however many come at once.
  if (outstanding_ > 0 && outstanding_ + n > kStreamWindowBytes) {
    // Filling the window exactly is still admitted: 3 MiB outstanding plus 1 MiB gets kRoom, and
    // one byte more gets kPause.
    paused_ = true;
    return Intake::kPause;
  }
  return Intake::kRoom;
}

Status BodyChannel::append(std::string_view bytes) {
  std::shared_ptr<Readers> waiting_in;
  Pieces answer;
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    try {
      outstanding_ += bytes.size();
      while (!bytes.empty()) {
        if (filling_.capacity() < kStreamPieceBytes) {
          // The last piece is no larger than what is left of the body.
          const uint64_t left = length_ > received_ ? length_ - received_ : 0;
          // For a 300 KiB body the first piece reserves 256 KiB and the second 44 KiB. The size of
          // the incoming bytes takes over when more arrives than length_ announced.
          filling_.reserve(std::min<uint64_t>(
              kStreamPieceBytes, std::max<uint64_t>(left, bytes.size())));
        }
        const size_t take =
            std::min(bytes.size(), kStreamPieceBytes - filling_.size());
        filling_.append(bytes.substr(0, take));
        received_ += take;
        bytes.remove_prefix(take);
        if (filling_.size() == kStreamPieceBytes) publish();
      }
    } catch (const std::bad_alloc&) {
      return Error("out of memory: cannot keep a piece of the response body");
    }
    answer_waiter(waiting_in, answer);
  }
  if (waiting_in) waiting_in->deliver(this, std::move(answer));
  return {};
}

void BodyChannel::end(Status verdict) {
  std::shared_ptr<Readers> waiting_in;
  Pieces answer;
  {
    MutexLock lock(mu_);
    if (closed_ || verdict_) return;
    // The short last piece has to be queued before the waiter is answered, or the verdict would
    // overtake it.
    if (!filling_.empty()) publish();
    verdict_ = std::move(verdict);
    answer_waiter(waiting_in, answer);
  }
  if (waiting_in) waiting_in->deliver(this, std::move(answer));
}

void BodyChannel::publish() {
  ready_.emplace_back(std::move(filling_));
  filling_ = std::string();
}

BodyChannel::Pieces BodyChannel::hand_over() {
  std::vector<Buffer> pieces(std::make_move_iterator(ready_.begin()),
                             std::make_move_iterator(ready_.end()));
  ready_.clear();
  // These bytes stay outstanding until the reader's next call, since it may still be using the
  // pieces.
  for (const Buffer& piece : pieces) given_ += piece.size();
  return pieces;
}

BodyChannel::Pieces BodyChannel::final_answer() {
  // Callers come here only with ready_ empty, so no queued piece still needs the room.
  window_.shrink_to(0);
  // An empty vector marks the end unmistakably, because publish is called only with a non-empty
  // piece.
  if (verdict_->ok()) return std::vector<Buffer>();
  return verdict_->error();
}

void BodyChannel::answer_waiter(std::shared_ptr<Readers>& waiting_in,
                                Pieces& answer) {
  if (!waiting_in_) return;
  if (!ready_.empty()) {
    answer = hand_over();
  } else if (verdict_) {
    answer = final_answer();
  } else {
    // Bytes that filled no piece are no answer yet, so the reader stays parked.
    return;
  }
  // Clearing the member claims the reader: a cancellation arriving after this finds nobody waiting
  // and cannot answer a second time.
  waiting_in = std::exchange(waiting_in_, nullptr);
}

}  // namespace ad
