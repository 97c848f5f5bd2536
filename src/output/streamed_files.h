#pragma once

#include <memory>
#include <string>

#include "model/streamed_file.h"
#include "output/file_system.h"
#include "output/partial_files.h"

namespace ad {

/// The hidden files of a run's streamed documents: ".partial-{token}-{n}"
/// at the top of the output directory, under the run's lock file
/// (PartialFiles), so that a later run removes what a killed run left, and
/// listed as the run's own (OwnFiles), so that a run ended by a signal
/// removes them. The plain-file form renames each into place at its commit
/// (PlainFileWriter); the output directory must exist before the first
/// create().
///
/// Its file system must outlive it and every file it made. Thread-safe, as
/// PartialFiles is; the files themselves are their holders'.
class OutputStreamedFiles final : public StreamedFiles {
 public:
  /// Does no I/O. Hidden files under a lock file of their own.
  OutputStreamedFiles(std::string output_dir, FileSystem& fs);
  /// The same, under the run's hidden files `partials`.
  explicit OutputStreamedFiles(std::shared_ptr<PartialFiles> partials);

  std::unique_ptr<StreamedFile> create() override;

 private:
  std::shared_ptr<PartialFiles> partials_;
};

}  // namespace ad
