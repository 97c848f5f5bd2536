#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ad {

/// A document too big to hold in memory, written to a hidden file of the
/// output as its bytes are made, so that the output only has to put it in
/// place.
///
/// One holder at a time: the job that writes it, then its DownloadItem, then
/// the output. Discarding it removes the hidden file (best effort) unless
/// the output has taken it over.
///
/// A failure to write is the output device's, which ends the run: the file
/// keeps it (failure()), later appends do nothing, and the output that is
/// handed such a file fails the run with it.
///
/// Not synchronised: one thread at a time, any thread; appends block.
class StreamedFile {
 public:
  virtual ~StreamedFile() = default;

  /// Writes `bytes` after what was written so far. Fails with the OS error,
  /// which failure() keeps from then on.
  virtual Status append(std::string_view bytes) = 0;

  /// Closes the file once its last byte is written; fails as append().
  virtual Status close() = 0;

  /// The first failure to create, write or close the file, or ok.
  virtual const Status& failure() const = 0;

  /// Bytes written so far.
  virtual uint64_t size() const = 0;

  /// Where the hidden file is.
  virtual const std::string& path() const = 0;

  /// The output takes the file over: discarding this no longer removes it.
  virtual void hand_over() = 0;
};

/// Where a run's streamed documents are written: the output makes one, the
/// jobs share it. Thread-safe.
class StreamedFiles {
 public:
  virtual ~StreamedFiles() = default;

  /// A new, empty hidden file; one that could not be made carries the OS
  /// error as its failure(). Blocking.
  virtual std::unique_ptr<StreamedFile> create() = 0;
};

}  // namespace ad
