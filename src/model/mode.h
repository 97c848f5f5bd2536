#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace ad {

/// The download mode of a run, one for all jobs. A plain value type.
class Mode {
 public:
  enum Value { Xbrl, Sgml, Metadata, Range, Submission };

  constexpr Mode(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  /// Matches "xbrl", "sgml", "metadata", "range" or "submission" exactly
  /// (case-sensitive, no trimming). Fails with "unknown download mode: {}".
  static Result<Mode> parse(std::string_view text);

  /// The argument text of this mode.
  std::string_view name() const;

  /// The error a run in this mode ends with, once every job is handled,
  /// when any job failed: "one or more XBRL downloads failed" for `Xbrl`;
  /// nothing for the other modes, whose failed jobs leave the run's result
  /// alone.
  std::optional<Error> failed_jobs_error() const;

 private:
  Value value_;
};

}  // namespace ad
