#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ad {

/// An immutable run of bytes that owns, or shares ownership of, its storage.
///
/// Bodies travel from fetch to blocking work to output as Buffers: taking
/// ownership of a std::string moves it, and a slice shares the storage of the
/// buffer it was cut from, so no body is ever copied on the way. Copying a
/// Buffer copies a reference, not bytes. The bytes never change once made, so
/// Buffers may be handed between threads freely; a single Buffer object is
/// not synchronised.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owned;
    owner_ = std::move(owned);
  }

  /// Takes over the first `size` bytes of `data`, a block from malloc or
  /// realloc, which is freed with free. Lets a producer fill memory that
  /// was never zero-filled. Throws std::bad_alloc only if the bookkeeping
  /// cannot be allocated; the block is freed then.
  static Buffer adopt_malloced(char* data, size_t size) {
    Buffer out;
    out.owner_ = std::shared_ptr<const void>(data, &std::free);
    out.view_ = std::string_view(data, size);
    return out;
  }

  /// Takes over the first `size` bytes of the mapping `data` of `mapped`
  /// bytes, which is unmapped when the last sharer goes. Throws
  /// std::bad_alloc only if the bookkeeping cannot be allocated; the mapping
  /// is unmapped then.
  static Buffer adopt_mapped(char* data, size_t size, size_t mapped);

  /// Bytes [offset, offset + length) of this buffer, sharing its storage.
  /// Precondition: the range lies inside the buffer.
  Buffer slice(size_t offset, size_t length) const {
    Buffer out;
    out.owner_ = owner_;
    out.view_ = view_.substr(offset, length);
    return out;
  }

  /// The same bytes, now also keeping `extra` (say, what they count against
  /// the memory budget) alive until the last buffer sharing the storage is
  /// gone.
  template <typename T>
  Buffer keeping(T extra) && {
    struct Held {
      std::shared_ptr<const void> storage;
      T extra;
    };
    owner_ = std::make_shared<Held>(Held{std::move(owner_), std::move(extra)});
    return std::move(*this);
  }

  std::string_view view() const { return view_; }
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace ad
