#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/download_item.h"

namespace ad {

/// How one job ended: complete with its documents in write order (none at
/// all is still complete), missing (the object it asks for does not exist),
/// or failed with its error. Made by the filing pipeline, read by the
/// driver. A plain value, move-only as its documents are; any thread.
class JobOutcome {
 public:
  /// Failed with "no result": a placeholder for code that must
  /// default-construct (an aborted coroutine's completion).
  JobOutcome() : v_(Error("no result")) {}
  /// Complete with `documents`.
  JobOutcome(std::vector<DownloadItem> documents) : v_(std::move(documents)) {}
  /// Failed with `error`.
  JobOutcome(Error error) : v_(std::move(error)) {}
  /// Complete with the documents `result` holds, or failed with its error.
  JobOutcome(Result<std::vector<DownloadItem>> result)
      : JobOutcome(result ? JobOutcome(std::move(*result))
                          : JobOutcome(std::move(result).error())) {}
  static JobOutcome missing() { return JobOutcome(Missing{}); }

  /// The documents when complete, else null.
  std::vector<DownloadItem>* documents() {
    return std::get_if<std::vector<DownloadItem>>(&v_);
  }
  bool is_missing() const { return std::holds_alternative<Missing>(v_); }
  /// The error when failed, else null.
  const Error* error() const { return std::get_if<Error>(&v_); }

 private:
  struct Missing {};
  explicit JobOutcome(Missing missing) : v_(missing) {}

  std::variant<std::vector<DownloadItem>, Missing, Error> v_;
};

}  // namespace ad
