#include "output/streamed_files.h"

#include <utility>

#include "base/debug_quote.h"
#include "output/item_name.h"

namespace ad {

namespace {

class OutputFile final : public StreamedFile {
 public:
  OutputFile(FileSystem& fs, std::string path,
             Result<std::unique_ptr<WritableFile>> made)
      : fs_(&fs), path_(std::move(path)) {
    if (made.ok()) {
      file_ = std::move(*made);
    } else {
      // Nothing was made, so nothing is removed.
      handed_over_ = true;
      static_cast<void>(keep(std::move(made).error()));
    }
  }

  ~OutputFile() override {
    file_.reset();
    if (!handed_over_) static_cast<void>(fs_->remove(path_));
  }

  Status append(std::string_view bytes) override {
    if (!failure_.ok()) return failure_;
    const std::string_view pieces[] = {bytes};
    if (Status s = keep(file_->write_at(pieces, size_)); !s.ok()) return s;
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
  void hand_over() override { handed_over_ = true; }

 private:
  Status keep(Status status) {
    if (status.ok()) return status;
    failure_ =
        std::move(status).error().with_context("writing " + debug_quote(path_));
    return failure_;
  }

  FileSystem* fs_;
  std::string path_;
  std::unique_ptr<WritableFile> file_;
  Status failure_;
  uint64_t size_ = 0;
  bool handed_over_ = false;
};

}  // namespace

OutputStreamedFiles::OutputStreamedFiles(std::string output_dir, FileSystem& fs)
    : fs_(&fs),
      output_dir_(std::move(output_dir)),
      partials_(output_dir_, new_run_token(), fs) {}

std::unique_ptr<StreamedFile> OutputStreamedFiles::create() {
  MutexLock lock(mu_);
  if (Status held = partials_.hold(); !held.ok()) {
    return std::make_unique<OutputFile>(*fs_, output_dir_,
                                        std::move(held).error());
  }
  for (;;) {
    std::string path = join_output_path(output_dir_, partials_.next_name());
    Result<std::unique_ptr<WritableFile>> made = fs_->create_new(path);
    // A taken name (a file of another run) is skipped.
    if (made.ok() && !*made) continue;
    return std::make_unique<OutputFile>(*fs_, std::move(path), std::move(made));
  }
}

}  // namespace ad
