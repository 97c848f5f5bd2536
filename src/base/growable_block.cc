/*
 * Grows one malloc block by realloc while a Charge accounts for its capacity, then hands both over
 * as a Buffer. Appends go through reserve_free, which chooses a capacity, and resize, which
 * charges and allocates it. finish trims the block and leaves the object empty.
 */
#include "base/growable_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/allocator.h"

namespace ad {

namespace {
constexpr uint64_t kMinStep = 64 << 10;
}  // namespace

GrowableBlock::GrowableBlock(GrowableBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      charge_(std::move(other.charge_)) {}

GrowableBlock& GrowableBlock::operator=(GrowableBlock&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    charge_ = std::move(other.charge_);
  }
  return *this;
}

GrowableBlock::~GrowableBlock() { std::free(data_); }

Status GrowableBlock::resize(uint64_t capacity) {
  if (capacity > SIZE_MAX) {
    return Error("out of memory: cannot allocate " + std::to_string(capacity) +
                 " bytes");
  }
  // Charged before allocating, so that a refused charge leaves the block as it was.
  if (Status s = charge_.grow_to(capacity); !s.ok()) return s;
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  // A failed realloc keeps the old block, so data_ and capacity_ still hold and the charge falls
  // back to them.
  if (grown == nullptr) {
    charge_.shrink_to(std::max<uint64_t>(capacity_, 0));
    return Error("out of memory: cannot allocate " + std::to_string(capacity) +
                 " bytes");
  }
  data_ = grown;
  capacity_ = capacity;
  advise_huge_pages(data_, capacity_);
  return {};
}

Status GrowableBlock::reserve_exactly(uint64_t capacity) {
  if (capacity <= capacity_) return {};
  return resize(capacity);
}

Status GrowableBlock::reserve_free(uint64_t min_free) {
  if (min_free <= capacity_ - size_) return {};
  const uint64_t needed = size_ + min_free;
  // The sum wrapped; its small value must not pass for enough room.
  if (needed < size_) return resize(UINT64_MAX);
  // What an earlier reservation set aside is used before growing further.
  if (needed <= charge_.bytes()) return resize(charge_.bytes());
  // Half as much again, at least 64 KiB: a full 100 KiB block aims for 164 KiB, a full 1 MiB block
  // for 1.5 MiB. The charge's limit may lower this, but never below what is needed.
  uint64_t target =
      std::max(needed, capacity_ + std::max<uint64_t>(capacity_ / 2, kMinStep));
  target = std::max(needed, std::min(target, charge_.limit()));
  if (target > needed) {
    // Less than the full step is better than waiting for room.
    if (resize(target).ok()) return {};
  }
  return resize(needed);
}

// `bytes` must not point into this block, since growing may move it.
Status GrowableBlock::append(std::string_view bytes) {
  if (Status s = reserve_free(bytes.size()); !s.ok()) return s;
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

Buffer GrowableBlock::finish(Charge* leftover) {
  if (size_ == 0) {
    if (leftover) *leftover = std::move(charge_);
    *this = GrowableBlock();
    return Buffer();
  }
  // Give back what the growth overshot; shrinking a large block only
  // unmaps its tail.
  if (size_ < capacity_) {
    // If trimming fails the block stays valid at its old capacity, and stays charged for it.
    if (char* fitted = static_cast<char*>(std::realloc(data_, size_))) {
      data_ = fitted;
      capacity_ = size_;
    }
  }
  // With 100 bytes charged and a block of 60, the 40 beyond the block go to `leftover`.
  if (leftover) {
    *leftover = charge_.split(charge_.bytes() - capacity_);
  } else {
    charge_.shrink_to(capacity_);
  }
  char* data = std::exchange(data_, nullptr);
  const size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  return Buffer::adopt_malloced(data, size).with_charge(std::move(charge_));
}

}  // namespace ad
