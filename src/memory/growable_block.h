#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "memory/charge.h"

namespace ad {

/// A run of bytes for a producer that learns its size as it goes (a
/// response body, a decoder's output). Small blocks come from malloc; from
/// 1 MiB on a block is a mapping of its own that grows by mremap, so growing
/// never copies it and never needs the old and the new size at once (realloc
/// copies blocks of the threads' arenas). Never zero-filled by us; its
/// capacity is held against its Charge at all times.
///
/// Move-only; one thread at a time.
class GrowableBlock {
 public:
  /// Empty, drawing on `charge` (which may hold bytes already: an allowance
  /// reserved up front).
  explicit GrowableBlock(Charge charge = {}) : charge_(std::move(charge)) {}
  GrowableBlock(GrowableBlock&& other) noexcept;
  GrowableBlock& operator=(GrowableBlock&& other) noexcept;
  ~GrowableBlock();

  /// Makes room for `min_free` more bytes after size(), growing the capacity
  /// by half at least (never past the charge's limit, unless needed). Fails
  /// with the charge's error (see Charge::grow_to, and its wanted()), or
  /// with "out of memory: cannot allocate {n} bytes".
  Status reserve_free(uint64_t min_free);
  /// Makes the capacity exactly `capacity` when larger; errors as above.
  Status reserve_exactly(uint64_t capacity);
  /// reserve_free, then copies `bytes` in.
  Status append(std::string_view bytes);

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  /// Room after size(), for a producer that writes in place.
  char* free_space() { return data_ + size_; }
  size_t free_size() const { return capacity_ - size_; }
  /// Counts `n` bytes written at free_space(). Precondition: n <= free_size().
  void commit(size_t n) { size_ += n; }

  Charge& charge() { return charge_; }

  /// The bytes as a Buffer that holds their charge, the block first fitted
  /// to its size. What the charge held beyond that goes to `leftover` when
  /// given (an allowance for more blocks), else back to the budget. Leaves
  /// this block empty with an empty charge.
  Buffer finish(Charge* leftover = nullptr);

 private:
  Status resize(uint64_t capacity);

  // Frees or unmaps the block.
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of capacity_ bytes
  Charge charge_;
};

}  // namespace ad
