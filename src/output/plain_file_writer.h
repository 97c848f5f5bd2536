#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "model/download_item.h"
#include "output/file_system.h"
#include "output/partial_files.h"
#include "output/staging.h"

namespace ad {

/// Why the plain-file form refuses to store a document named `name` under
/// `output_dir`, or success, without I/O: the check_item_name refusals, a
/// file name reserved for the run's hidden files (is_reserved_name), a name
/// component longer than NAME_MAX bytes, or a path too long for the system
/// (PATH_MAX) for the document or its hidden file. Messages name the item
/// debug-quoted. Pure; any thread.
Status check_plain_name(std::string_view output_dir, std::string_view name);

/// Stores documents as plain files under an existing output directory, a
/// group of filings at a time.
///
/// stage() writes each document of a filing in full to a new hidden file
/// beside its final name (PartialFiles), creating missing directories (mode
/// 0777 before the umask; files get 0666); a streamed document (its
/// item's `file`, OutputStreamedFiles) is in a hidden file already, which
/// is renamed to a hidden name beside its final name, or copied there when
/// the rename cannot cross to its file system (EXDEV). commit() then makes the
/// group's documents reachable: with `durable`, it syncs their bytes (one
/// syncfs per file system), renames each over its final name in staging order,
/// and syncs every directory that got a name (a renamed file, or a directory
/// the group made); without, it only renames. Until commit() a final name
/// holds what it held before; after, the whole document (a symbolic link
/// there is replaced, not followed). Discarding the writer removes the
/// hidden files of documents not committed.
///
/// Directories are read once per run when first written into
/// (PartialFiles::enter), so that the hidden files of runs that are gone
/// are removed, and so that the run stays out of a live tar run's output
/// directory.
///
/// Uses `fs`, which must outlive it. Move-constructible only. Not
/// synchronised: one thread at a time (commit() may run on another thread
/// than stage(), never at once).
class PlainFileWriter {
 public:
  /// Does no I/O. Hidden files under `options.run_token`.
  PlainFileWriter(std::string output_dir, OutputOptions options,
                  FileSystem& fs);
  /// The same, with the run's hidden files `partials` (for its output
  /// directory), which it shares with the run's streamed documents.
  PlainFileWriter(std::shared_ptr<PartialFiles> partials, bool durable,
                  FileSystem& fs);
  ~PlainFileWriter();
  PlainFileWriter(PlainFileWriter&&) = default;

  const std::string& output_dir() const { return output_dir_; }

  /// Writes the documents of filing `filing` to hidden files, or fails the
  /// filing alone, nothing of it kept, on a name that check_plain_name
  /// refuses, on two documents with the same name (the later would silently
  /// replace the earlier: "refusing to write {name}: the filing has another
  /// document with this name"), or on an OS error of the name
  /// (is_name_error). Fails the run with any other OS error, and with the
  /// refusal of PartialFiles::enter. Each error names the document: "writing
  /// {path}: " in front. Fails the run, too, with the failure of a streamed
  /// document that could not be written (StreamedFile::failure, which names
  /// its hidden file).
  Result<FilingPaths> stage(uint64_t filing, std::vector<DownloadItem> items);

  /// Puts every staged document in place (see the class comment). A name
  /// error on a rename fails that filing ("writing {path}: " in front; its
  /// other documents that were renamed stay); any other error ends the run:
  /// a sync error with "syncing {path}: " in front, naming the document or
  /// directory, a rename error with "renaming {hidden} to {path}: ".
  Result<std::vector<FilingFailure>> commit();

 private:
  struct Staged {
    uint64_t filing;
    std::string hidden;
    std::string path;
  };

  // Writes one document to a hidden file: a name error, fatal errors in
  // the outer Result.
  Result<Status> stage_one(uint64_t filing, const DownloadItem& item,
                           const std::string& path);
  // Moves the streamed document `file` to a new hidden file in `dir`, by
  // rename or by copy: the new file's path.
  Result<std::string> move_in(StreamedFile& file, const std::string& dir);
  // Copies the file at `from` into `to`, from its start.
  Status copy(const std::string& from, WritableFile& to);
  // Readies `dir` for hidden files: reads it the first time (cleaning up),
  // or makes it when missing.
  Status enter(const std::string& dir);
  // Removes the hidden files of the staged documents from `from` on.
  void unstage(size_t from);
  Status sync_data();
  Status sync_names();

  FileSystem* fs_;
  std::string output_dir_;
  bool durable_;
  std::shared_ptr<PartialFiles> partials_;
  std::vector<Staged> staged_;
  std::multiset<std::string> staged_paths_;
  // Directories whose entries the next commit must sync.
  std::set<std::string> dirty_dirs_;
  // One handle per file system written to, for its syncfs.
  std::map<dev_t, std::unique_ptr<Directory>> devices_;
  // Directories read or made this run; forgotten when many, at the cost of
  // reading some again.
  std::unordered_set<std::string> entered_;
};

}  // namespace ad
