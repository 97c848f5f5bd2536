/*
 * Builds a sink in one of two forms and sends each later call to the writer that its variant
 * holds. Both factories make one PartialFiles and share it with the writer, so hidden files and
 * the lock file go by the same run token. Failures travel on two levels: an error in the outer
 * Result ends the run, while one inside FilingPaths or the list from commit() costs only its
 * filing.
 */
#include "output/output_sink.h"

#include <utility>

namespace ad {

OutputSink OutputSink::directory(std::string output_dir, OutputOptions options,
                                 FileSystem& fs) {
  // Only the token and the own-files list are moved out of `options`; `durable` is still read
  // below.
  auto partials = std::make_shared<PartialFiles>(
      std::move(output_dir), std::move(options.run_token), RunForm::kPlainFiles,
      fs, std::move(options.own_files));
  auto streamed = std::make_shared<OutputStreamedFiles>(partials);
  return OutputSink(
      partials,
      Form(std::in_place_type<PlainFileWriter>, partials, options.durable, fs),
      std::move(streamed));
}

OutputSink OutputSink::tar(std::string output_dir, uint64_t max_bytes,
                           OutputOptions options, FileSystem& fs) {
  auto partials = std::make_shared<PartialFiles>(
      std::move(output_dir), std::move(options.run_token), RunForm::kTarBatches,
      fs, std::move(options.own_files));
  return OutputSink(partials,
                    Form(std::in_place_type<TarBatchWriter>, partials,
                         max_bytes, options.durable, fs),
                    nullptr);
}

Result<FilingPaths> OutputSink::stage(uint64_t filing,
                                      std::vector<DownloadItem> items) {
  if (auto* plain = std::get_if<PlainFileWriter>(&form_)) {
    return plain->stage(filing, std::move(items));
  }
  auto& writer = std::get<TarBatchWriter>(form_);
  // A refused name fails the filing before any of it is written.
  for (const DownloadItem& item : items) {
    if (item.file) return Error("a streamed document cannot go into a batch");
    if (Status s = check_tar_entry_name(item.name); !s.ok()) {
      // The error goes inside FilingPaths, so the run goes on without this filing.
      return FilingPaths(std::move(s).error());
    }
  }
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (DownloadItem& item : items) {
    Result<std::string> path = writer.add(std::move(item));
    // An outer error, as the filing's earlier documents are already with the writer.
    if (!path.ok()) return std::move(path).error();
    paths.push_back(std::move(*path));
  }
  return FilingPaths(std::move(paths));
}

Result<std::vector<FilingFailure>> OutputSink::commit() {
  if (auto* plain = std::get_if<PlainFileWriter>(&form_)) {
    return plain->commit();
  }
  if (Status s = std::get<TarBatchWriter>(form_).commit(); !s.ok()) {
    return std::move(s).error();
  }
  // No filing can fail here on its name: stage() checked them all.
  return std::vector<FilingFailure>();
}

Status OutputSink::finish() {
  if (auto* writer = std::get_if<TarBatchWriter>(&form_)) {
    return writer->finish();
  }
  return {};
}

}  // namespace ad
