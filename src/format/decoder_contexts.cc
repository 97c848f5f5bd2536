#include "format/decoder_contexts.h"

#include <zstd.h>

#include <new>
#include <utility>

namespace ad {
namespace {

// A context that streamed a frame with a large window keeps that window;
// the memory budget does not see it, so such a context is not kept idle.
constexpr size_t kMostKeptBytes = 4u << 20;

}  // namespace

DecoderContexts::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), dctx_(std::exchange(other.dctx_, nullptr)) {}

DecoderContexts::Lease::~Lease() {
  if (dctx_ != nullptr) owner_->give_back(dctx_);
}

bool DecoderContexts::Lease::renew() {
  ZSTD_freeDCtx(dctx_);
  dctx_ = ZSTD_createDCtx();
  return dctx_ != nullptr;
}

DecoderContexts::~DecoderContexts() {
  MutexLock lock(mu_);
  for (ZSTD_DCtx* dctx : idle_) ZSTD_freeDCtx(dctx);
}

DecoderContexts::Lease DecoderContexts::borrow() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      ZSTD_DCtx* dctx = idle_.back();
      idle_.pop_back();
      return Lease(*this, dctx);
    }
  }
  return Lease(*this, ZSTD_createDCtx());
}

void DecoderContexts::give_back(ZSTD_DCtx* dctx) {
  if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)) ||
      ZSTD_sizeof_DCtx(dctx) > kMostKeptBytes) {
    ZSTD_freeDCtx(dctx);
    return;
  }
  try {
    MutexLock lock(mu_);
    idle_.push_back(dctx);
  } catch (const std::bad_alloc&) {
    ZSTD_freeDCtx(dctx);
  }
}

size_t DecoderContexts::idle() const {
  MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace ad
