#pragma once

#include <cstddef>
#include <vector>

#include "base/thread_annotations.h"

// libzstd's decoding context, kept opaque here.
struct ZSTD_DCtx_s;

namespace ad {

/// The zstd decoding contexts of a run, lent to decompressions one at a
/// time, so a run makes as many contexts as decompressions ran at once
/// instead of one per object.
///
/// Owns the idle contexts and frees them on destruction; every Lease must
/// have ended by then. A context comes back reset to its defaults (session
/// and parameters), so what one decompression left in it, a failure
/// included, never reaches the next; one that cannot be reset, or that
/// grew a large streaming window, is freed instead of kept. One mutex
/// guards the idle list; any thread may borrow and give back.
class DecoderContexts {
 public:
  /// One borrowed context, given back when the Lease is destroyed.
  /// Move-only; empty when none could be allocated.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    ZSTD_DCtx_s* get() const { return dctx_; }
    explicit operator bool() const { return dctx_ != nullptr; }

    /// Frees the context and lends a new one, with none of the buffers that
    /// the old one grew; false, and the Lease empty, when none could be
    /// allocated.
    bool renew();

   private:
    friend class DecoderContexts;
    Lease(DecoderContexts& owner, ZSTD_DCtx_s* dctx)
        : owner_(&owner), dctx_(dctx) {}

    DecoderContexts* owner_;
    ZSTD_DCtx_s* dctx_;
  };

  DecoderContexts() = default;
  ~DecoderContexts();
  DecoderContexts(const DecoderContexts&) = delete;
  DecoderContexts& operator=(const DecoderContexts&) = delete;

  /// An idle context, else a new one; an empty Lease when allocation fails.
  Lease borrow() AD_EXCLUDES(mu_);

  /// Contexts waiting to be lent. Any thread; for checks and tests.
  size_t idle() const AD_EXCLUDES(mu_);

 private:
  void give_back(ZSTD_DCtx_s* dctx) AD_EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<ZSTD_DCtx_s*> idle_ AD_GUARDED_BY(mu_);
};

}  // namespace ad
