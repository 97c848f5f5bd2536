#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/download_item.h"
#include "output/file_system.h"
#include "output/item_name.h"
#include "output/plain_file_writer.h"
#include "output/staging.h"
#include "output/streamed_files.h"
#include "output/tar_batch_writer.h"

namespace ad {

/// Where a run's documents go: plain files under the output directory
/// (`directory`, see PlainFileWriter) or size-capped tar batches in it
/// (`tar`, see TarBatchWriter). The output directory must exist before the
/// first stage().
///
/// Documents go in by groups of filings: stage() stores each filing's
/// documents where nobody sees them yet, and commit() puts the whole group
/// in place at once, so that the cost of making it durable is shared. A
/// document is whole under its final name, and durable when the options
/// say so, once the commit that follows its stage() has returned.
///
/// The run's hidden files and its lock file (PartialFiles) are shared by
/// the form and the streamed documents; hold() takes the lock file at
/// start-up, where the run refuses to share its output with a live run it
/// may not share it with.
///
/// All I/O goes through `fs`, the system's file system unless a test passes
/// another; it must outlive the sink.
///
/// Move-constructible only. Not synchronised: a single owner calls it from
/// one thread at a time (commit() may run on another thread, never at once
/// with another call). Discarding it drops what was staged and not
/// committed, and closes the tar form's open batch.
class OutputSink {
 public:
  /// Plain files under `output_dir`. Does no I/O.
  static OutputSink directory(std::string output_dir, OutputOptions options,
                              FileSystem& fs = posix_file_system());
  /// Tar batches of at most `max_bytes` (when holding two or more entries)
  /// in `output_dir`. Does no I/O.
  static OutputSink tar(std::string output_dir, uint64_t max_bytes,
                        OutputOptions options,
                        FileSystem& fs = posix_file_system());

  /// Takes the run's lock file and checks the live runs around it
  /// (PartialFiles::hold): call at start-up, before any document; fails with
  /// the OS error, or with the refusal to share, naming the other run's
  /// lock file. Later calls do nothing.
  Status hold() { return partials_->hold(); }

  /// Takes filing `filing`'s documents over and stores them for the next
  /// commit; returns the paths they will have (the file's, or the batch's),
  /// in order, or the filing's own failure, nothing of it kept: a name the
  /// form refuses (checked for every document before any I/O; tar form:
  /// check_tar_entry_name), and in the plain-file form the failures of
  /// PlainFileWriter::stage. Fails with an error that ends the run: the OS
  /// error of the device or the output directory, naming the path.
  Result<FilingPaths> stage(uint64_t filing, std::vector<DownloadItem> items);

  /// Puts everything staged since the last commit in place (and makes it
  /// durable when the options say so). Returns the filings that failed on
  /// their names meanwhile (plain files only); fails with an error that
  /// ends the run.
  Result<std::vector<FilingFailure>> commit();

  /// Tar form: TarBatchWriter::finish; plain files: nothing. Call after the
  /// last commit.
  Status finish();

  /// Where jobs write documents too big to hold, for stage() to take over:
  /// plain files only (OutputStreamedFiles); null in the tar form, whose
  /// documents are always whole in memory. Shared with the jobs; it must
  /// not outlive `fs`.
  const std::shared_ptr<StreamedFiles>& streamed_files() const {
    return streamed_;
  }

 private:
  using Form = std::variant<PlainFileWriter, TarBatchWriter>;

  OutputSink(std::shared_ptr<PartialFiles> partials, Form form,
             std::shared_ptr<StreamedFiles> streamed)
      : partials_(std::move(partials)),
        form_(std::move(form)),
        streamed_(std::move(streamed)) {}

  std::shared_ptr<PartialFiles> partials_;
  Form form_;
  std::shared_ptr<StreamedFiles> streamed_;
};

}  // namespace ad
