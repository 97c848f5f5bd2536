#include "memory/growable_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace ad {

namespace {

constexpr uint64_t kMinStep = 64 << 10;
// Blocks from this size on are mappings of their own.
constexpr uint64_t kMapFrom = 1 << 20;

Error cannot_allocate(uint64_t capacity) {
  return Error("out of memory: cannot allocate " + std::to_string(capacity) +
               " bytes");
}

}  // namespace

GrowableBlock::GrowableBlock(GrowableBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      charge_(std::move(other.charge_)) {}

GrowableBlock& GrowableBlock::operator=(GrowableBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    charge_ = std::move(other.charge_);
  }
  return *this;
}

GrowableBlock::~GrowableBlock() { release(); }

void GrowableBlock::release() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

Status GrowableBlock::resize(uint64_t capacity) {
  // The budget speaks first: its refusal names the limit.
  if (Status s = charge_.grow_to(capacity); !s.ok()) return s;
  if (capacity > SIZE_MAX / 2) {
    charge_.shrink_to(capacity_);
    return cannot_allocate(capacity);
  }
  char* grown = nullptr;
  if (capacity < kMapFrom) {
    grown = static_cast<char*>(std::realloc(data_, capacity));
  } else if (mapped_) {
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    grown = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  } else {
    // Leaving malloc copies what there is, less than kMapFrom bytes.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    grown = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    if (grown != nullptr) {
      if (size_ > 0) std::memcpy(grown, data_, size_);
      std::free(data_);
    }
  }
  if (grown == nullptr) {
    charge_.shrink_to(capacity_);
    return cannot_allocate(capacity);
  }
  mapped_ = capacity >= kMapFrom;
  data_ = grown;
  capacity_ = capacity;
#ifdef MADV_HUGEPAGE
  // The whole mapping, not just its aligned middle: advice on part of it
  // would split it in two, and mremap cannot grow a split mapping.
  if (mapped_) ::madvise(data_, capacity_, MADV_HUGEPAGE);
#endif
  return {};
}

Status GrowableBlock::reserve_exactly(uint64_t capacity) {
  if (capacity <= capacity_) return {};
  return resize(capacity);
}

Status GrowableBlock::reserve_free(uint64_t min_free) {
  if (min_free <= capacity_ - size_) return {};
  const uint64_t needed = size_ + min_free;
  if (needed < size_) return resize(UINT64_MAX);
  // What an earlier reservation set aside is used before growing further.
  if (needed <= charge_.bytes()) return resize(charge_.bytes());
  uint64_t target =
      std::max(needed, capacity_ + std::max<uint64_t>(capacity_ / 2, kMinStep));
  target = std::max(needed, std::min(target, charge_.limit()));
  if (target > needed) {
    // Less than the full step is better than waiting for room.
    if (resize(target).ok()) return {};
  }
  return resize(needed);
}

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
  // Give back what the growth overshot.
  if (size_ < capacity_) {
    if (!mapped_) {
      if (char* fitted = static_cast<char*>(std::realloc(data_, size_))) {
        data_ = fitted;
        capacity_ = size_;
      }
    } else if (void* p = ::mremap(data_, capacity_, size_, 0);
               p != MAP_FAILED) {
      capacity_ = size_;
    }
  }
  if (leftover) {
    *leftover = charge_.split(charge_.bytes() - capacity_);
  } else {
    charge_.shrink_to(capacity_);
  }
  char* data = std::exchange(data_, nullptr);
  const size_t size = std::exchange(size_, 0);
  const size_t capacity = std::exchange(capacity_, 0);
  Buffer bytes = std::exchange(mapped_, false)
                     ? Buffer::adopt_mapped(data, size, capacity)
                     : Buffer::adopt_malloced(data, size);
  return std::move(bytes).keeping(std::move(charge_));
}

}  // namespace ad
