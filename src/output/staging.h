#pragma once

// What the output forms share: how they store, and what staging a filing
// and committing a group of filings give back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "output/own_files.h"

namespace ad {

/// How a run stores its documents.
struct OutputOptions {
  /// Whether commit() makes what it puts in place durable: synced, so that
  /// it survives a power cut. When false it is handed to the kernel only.
  bool durable = true;
  /// Names the hidden files and the lock file of the form (new_run_token);
  /// streamed documents have a token of their own (OutputStreamedFiles).
  std::string run_token;
  /// Lists the run's hidden files and lock file while they are its own, so
  /// that whoever ends the run early can remove them; the output keeps a
  /// list of its own when null.
  std::shared_ptr<OwnFiles> own_files = nullptr;
};

/// What staging one filing's documents gave: the paths they will have once
/// committed, in document order, or the filing's own failure (nothing of it
/// is kept, and the run goes on).
using FilingPaths = Result<std::vector<std::string>>;

/// A filing whose documents a commit could not put in place under their
/// names, and why: the filing's own failure, the run goes on. Documents of
/// it that were put in place before the failure stay.
struct FilingFailure {
  uint64_t filing;
  Error error;
};

/// Whether the OS error of a file operation belongs to the name it was
/// given (a directory where a file goes, a file where a directory is
/// needed, a name too long), so that it fails the one filing; any other
/// error belongs to the device or the output directory and ends the run.
bool is_name_error(const Error& error);

}  // namespace ad
