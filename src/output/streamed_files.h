#pragma once

#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "model/streamed_file.h"
#include "output/file_system.h"
#include "output/partial_files.h"

namespace ad {

/// The hidden files of a run's streamed documents: ".partial-{token}-{n}"
/// at the top of the output directory, under a lock file of their own
/// (PartialFiles, with a token of their own), so that a later run removes
/// what a killed run left. The plain-file form renames each into place at
/// its commit (PlainFileWriter); the output directory must exist before the
/// first create().
///
/// Uses `fs`, which must outlive it and every file it made. Thread-safe: a
/// mutex guards the names; the files themselves are their holders'.
class OutputStreamedFiles final : public StreamedFiles {
 public:
  /// Does no I/O.
  OutputStreamedFiles(std::string output_dir, FileSystem& fs);

  std::unique_ptr<StreamedFile> create() override AD_EXCLUDES(mu_);

 private:
  FileSystem* fs_;
  const std::string output_dir_;
  Mutex mu_;
  PartialFiles partials_ AD_GUARDED_BY(mu_);
};

}  // namespace ad
