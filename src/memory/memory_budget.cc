/*
 * Counts the bytes that Charges hold against one limit and queues the coroutines whose request
 * does not fit yet. Growth through a Charge takes its room at once or is refused, while a queued
 * request gets its room from serve, which runs under the mutex after bytes come back or a waiter
 * joins. Results for waiters are gathered in a list and delivered once the mutex is unlocked. The
 * default limit is derived from what the system lets the process use.
 */
#include "memory/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "async/wait_queue.h"
#include "base/decimal.h"
#include "base/thread_annotations.h"

namespace ad {
namespace budget_detail {

std::string limit_text(uint64_t limit) {
  return "the memory budget of " + std::to_string(limit) + " bytes";
}

Error too_large(uint64_t total, uint64_t limit) {
  return exceeds_memory_budget(total, limit);
}

// Waiters completed once the mutex is unlocked, with what they get.
using Completions =
    std::vector<std::pair<std::shared_ptr<Waiter>, Result<Charge>>>;

struct State final : Waitable<Waiter>, std::enable_shared_from_this<State> {
  explicit State(uint64_t limit) : limit(limit) {}

  // Takes `bytes` now if they fit, ahead of any waiter.
  bool take_now(uint64_t bytes) {
    MutexLock lock(mu);
    // Subtracting avoids the overflow that used + bytes could have: with limit 100 and used 70, 30
    // fits and 31 does not.
    if (bytes > limit - used) return false;
    used += bytes;
    peak = std::max(peak, used);
    return true;
  }

  static Status grow(const std::shared_ptr<State>& self, Charge& charge,
                     uint64_t total) {
    // Stays 0 when `total` exceeds the limit, so a nonzero wanted_ means the request could still
    // fit later.
    charge.wanted_ = 0;
    if (total <= charge.bytes_) return {};
    if (total > self->limit) return too_large(total, self->limit);
    // Only the difference is taken: a charge of 40 growing to 100 needs 60 more.
    if (!self->take_now(total - charge.bytes_)) {
      charge.wanted_ = total;
      return Error("no room for " + std::to_string(total) + " bytes in " +
                   limit_text(self->limit));
    }
    charge.bytes_ = total;
    return {};
  }

  // Does not touch `used`: the caller must have counted `bytes` already, as split has, or pass 0.
  static Charge make(const std::shared_ptr<State>& self, uint64_t bytes) {
    return Charge(self, bytes);
  }

  static void give_back(const std::shared_ptr<State>& self, uint64_t bytes) {
    Completions done;
    {
      MutexLock lock(self->mu);
      self->used -= bytes;
      // Served under the same lock as the subtraction, so take_now cannot grab the freed room
      // before the queue is looked at.
      self->serve(self, done);
    }
    // Must run unlocked: a Charge dropped on the way would come back through give_back, which
    // locks `mu` again.
    for (auto& [waiter, result] : done) waiter->complete(std::move(result));
  }

  void enqueue(std::shared_ptr<Waiter> waiter) override {
    Completions done;
    {
      MutexLock lock(mu);
      // May wrap around; a sum smaller than `bytes` shows that below.
      const uint64_t total = waiter->bytes + waiter->held;
      if (waiters.closed()) {
        done.emplace_back(std::move(waiter), Error("memory budget closed"));
      } else if (waiter->bytes > limit) {
        done.emplace_back(std::move(waiter), too_large(waiter->bytes, limit));
      } else if (total < waiter->bytes || total > limit) {
        done.emplace_back(std::move(waiter), too_large(total, limit));
      } else {
        // Added before serve runs, which compares it with `used` to detect a standstill.
        waiting_held += waiter->held;
        waiters.push(std::move(waiter));
        serve(shared_from_this(), done);
      }
    }
    for (auto& [w, result] : done) w->complete(std::move(result));
  }

  void cancel(Waiter& waiter) override {
    {
      MutexLock lock(mu);
      // A waiter that has left the queue already has its result, so it must not be completed
      // twice.
      if (!unqueue(waiter)) return;
    }
    waiter.complete(Error("memory budget wait cancelled"));
  }

  void close() {
    WaitQueue<Waiter>::List failed;
    {
      MutexLock lock(mu);
      failed = waiters.close();
      waiting_held = 0;
    }
    for (auto& waiter : failed) waiter->complete(Error("memory budget closed"));
  }

  // Takes `waiter` out of the queue; false when it had left already.
  bool unqueue(Waiter& waiter) AD_REQUIRES(mu) {
    // Guards the subtraction, so a waiter's `held` leaves the sum just once.
    if (!waiters.remove(waiter)) return false;
    waiting_held -= waiter.held;
    return true;
  }

  bool fits(const Waiter& waiter) const AD_REQUIRES(mu) {
    return waiter.bytes <= limit - used;
  }

  // Takes the pointer by value, which keeps the waiter alive after unqueue drops it from the
  // queue.
  void grant(const std::shared_ptr<State>& self, std::shared_ptr<Waiter> waiter,
             Completions& done) AD_REQUIRES(mu) {
    used += waiter->bytes;
    peak = std::max(peak, used);
    unqueue(*waiter);
    done.emplace_back(waiter, Charge(self, waiter->bytes));
  }

  // Grants room to waiters in order while the first one fits. When it does
  // not and every byte in use belongs to a waiter, no byte will come back
  // by itself: a later waiter that fits goes first, and when none fits the
  // one that asks for the most is failed (its bytes come back as its job
  // unwinds).
  void serve(const std::shared_ptr<State>& self, Completions& done)
      AD_REQUIRES(mu) {
    while (!waiters.empty()) {
      if (fits(*waiters.front())) {
        grant(self, waiters.front(), done);
        continue;
      }
      // Some bytes belong to a holder that is not waiting; their return calls serve again.
      if (waiting_held < used) return;
      std::shared_ptr<Waiter> later;
      for (const auto& w : waiters) {
        if (fits(*w)) {
          later = w;
          break;
        }
      }
      // With limit 100, A holds 60 and wants 40, B holds 30 and wants 10: only 10 are free, so B
      // goes first, and once it returns its 40, A fits.
      if (later) {
        grant(self, std::move(later), done);
        continue;
      }
      std::shared_ptr<Waiter> greediest = waiters.front();
      for (const auto& w : waiters) {
        // Compares what each would hold in the end; on a tie the earlier waiter is the one failed.
        if (w->bytes + w->held > greediest->bytes + greediest->held) {
          greediest = w;
        }
      }
      unqueue(*greediest);
      done.emplace_back(
          greediest, Error("no room for " + std::to_string(greediest->bytes) +
                           " more bytes while waiting jobs hold the rest of " +
                           limit_text(limit) + " (" + kMemoryBudgetVar + ")"));
      // Failing a waiter frees nothing yet, as what it held is still in `used`.
      return;
    }
  }

  // Constant, so it is read without `mu`.
  const uint64_t limit;
  mutable Mutex mu;
  uint64_t used AD_GUARDED_BY(mu) = 0;
  uint64_t peak AD_GUARDED_BY(mu) = 0;
  // The sum of the waiters' `held`.
  uint64_t waiting_held AD_GUARDED_BY(mu) = 0;
  WaitQueue<Waiter> waiters AD_GUARDED_BY(mu);
};

}  // namespace budget_detail

using budget_detail::State;

Error exceeds_memory_budget(uint64_t total, uint64_t limit) {
  return Error(std::to_string(total) + " bytes exceed " +
               budget_detail::limit_text(limit) + " (" + kMemoryBudgetVar +
               ")");
}

Charge::Charge(Charge&& other) noexcept
    : state_(std::move(other.state_)),
      bytes_(std::exchange(other.bytes_, 0)),
      wanted_(std::exchange(other.wanted_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back before state_ is replaced, or they would be returned to the wrong
    // budget.
    shrink_to(0);
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
    wanted_ = std::exchange(other.wanted_, 0);
  }
  return *this;
}

uint64_t Charge::limit() const { return state_ ? state_->limit : UINT64_MAX; }

Status Charge::grow_to(uint64_t total) {
  if (!state_) {
    // Without a budget the size is only recorded, and nothing is refused.
    bytes_ = std::max(bytes_, total);
    return {};
  }
  return State::grow(state_, *this, total);
}

void Charge::shrink_to(uint64_t total) {
  if (total >= bytes_) return;
  const uint64_t freed = bytes_ - total;
  bytes_ = total;
  if (state_) State::give_back(state_, freed);
}

// The bytes change owner without touching `used`, since both charges were counted when taken.
void Charge::merge(Charge other) {
  if (!state_ && bytes_ == 0) state_ = other.state_;
  bytes_ += std::exchange(other.bytes_, 0);
  wanted_ = 0;
}

Charge Charge::split(uint64_t n) {
  // Asking for 50 from a charge of 30 yields 30.
  n = std::min(n, bytes_);
  bytes_ -= n;
  if (!state_) return Charge();
  return State::make(state_, n);
}

MemoryBudget::MemoryBudget(uint64_t limit)
    : state_(std::make_shared<State>(limit)) {}

// Charges may still share the state, so it is closed here rather than left to its own destruction.
MemoryBudget::~MemoryBudget() { close(); }

uint64_t MemoryBudget::limit() const { return state_->limit; }

uint64_t MemoryBudget::used() const {
  MutexLock lock(state_->mu);
  return state_->used;
}

uint64_t MemoryBudget::peak() const {
  MutexLock lock(state_->mu);
  return state_->peak;
}

Result<Charge> MemoryBudget::try_take(uint64_t bytes) {
  // Starts at 0 so that grow_to does the counting and a refusal leaves nothing to give back.
  Charge charge = State::make(state_, 0);
  if (Status s = charge.grow_to(bytes); !s.ok()) return std::move(s).error();
  return charge;
}

std::shared_ptr<Waitable<budget_detail::Waiter>> MemoryBudget::waitable()
    const {
  return state_;
}

void MemoryBudget::close() { state_->close(); }

namespace {

std::optional<uint64_t> read_number(const char* path) {
  std::ifstream in(path);
  std::string text;
  // A file that is absent or empty sets no limit.
  if (!(in >> text)) return std::nullopt;
  return parse_decimal(text);  // "max" (no limit) gives nothing
}

// What the process may use: physical memory, lowered by a cgroup limit and
// by the address-space and data limits.
uint64_t usable_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // Falls back to 1 GiB when the system does not tell.
  uint64_t usable =
      pages > 0 && page_size > 0
          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
          : uint64_t{1} << 30;
  for (const char* path : {"/sys/fs/cgroup/memory.max",
                           "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    if (auto limit = read_number(path)) usable = std::min(usable, *limit);
  }
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit rl{};
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      usable = std::min<uint64_t>(usable, rl.rlim_cur);
    }
  }
  return usable;
}

}  // namespace

uint64_t default_memory_budget() {
  // With 16 GiB of memory and a cgroup limit of 4 GiB, this gives 2 GiB.
  return std::max<uint64_t>(usable_memory() / 2, 1);
}

}  // namespace ad
