/*
 * Hands out hidden files that a document is appended to piece by piece and that are removed with
 * their holder unless handed over. create() returns an object even when no file could be made: its
 * failure is already set, and append(), close() and failure() report it.
 */
#include "output/streamed_files.h"

#include <utility>

#include "base/debug_quote.h"
#include "output/item_name.h"

namespace ad {

namespace {

class OutputFile final : public StreamedFile {
 public:
  OutputFile(std::shared_ptr<PartialFiles> partials, PartialFiles::Created made)
      : partials_(std::move(partials)),
        path_(std::move(made.path)),
        file_(std::move(made.file)) {}
  // One that could not be made, at `path`: nothing is removed.
  OutputFile(std::string path, Error error)
      : path_(std::move(path)), handed_over_(true) {
    static_cast<void>(keep(std::move(error)));
  }

  ~OutputFile() override {
    file_.reset();
    // A file that was never made starts out handed over, so its null partials_ is not touched
    // here.
    if (!handed_over_) partials_->remove(path_);
  }

  Status append(std::string_view bytes) override {
    // The first failure sticks; a file never made has a null file_, which this check keeps from
    // being used.
    if (!failure_.ok()) return failure_;
    const std::string_view pieces[] = {bytes};
    if (Status s = keep(file_->write_at(pieces, size_)); !s.ok()) return s;
    // Also the next write's offset, so it grows only on success: pieces of 10 and 5 bytes go to 0
    // and 10.
    size_ += bytes.size();
    return {};
  }

  Status close() override {
    if (!failure_.ok()) return failure_;
    return keep(file_->close());
  }

  const Status& failure() const override { return failure_; }
  uint64_t size() const override { return size_; }
  const std::string& path() const override { return path_; }
  // PlainFileWriter::move_in calls this after a rename but not after a copy, so the destructor
  // then removes the source.
  void hand_over() override { handed_over_ = true; }

 private:
  Status keep(Status status) {
    if (status.ok()) return status;
    failure_ =
        std::move(status).error().with_context("writing " + debug_quote(path_));
    return failure_;
  }

  std::shared_ptr<PartialFiles> partials_;
  std::string path_;
  std::unique_ptr<WritableFile> file_;
  Status failure_;
  uint64_t size_ = 0;
  bool handed_over_ = false;
};

}  // namespace

OutputStreamedFiles::OutputStreamedFiles(std::string output_dir, FileSystem& fs)
    : OutputStreamedFiles(std::make_shared<PartialFiles>(
          std::move(output_dir), new_run_token(), RunForm::kPlainFiles, fs)) {}

OutputStreamedFiles::OutputStreamedFiles(std::shared_ptr<PartialFiles> partials)
    : partials_(std::move(partials)) {}

std::unique_ptr<StreamedFile> OutputStreamedFiles::create() {
  const std::string& dir = partials_->output_dir();
  if (Status held = partials_->hold(); !held.ok()) {
    return std::make_unique<OutputFile>(dir, std::move(held).error());
  }
  Result<PartialFiles::Created> made = partials_->create(dir);
  if (!made.ok()) {
    return std::make_unique<OutputFile>(dir, std::move(made).error());
  }
  return std::make_unique<OutputFile>(partials_, std::move(*made));
}

}  // namespace ad
