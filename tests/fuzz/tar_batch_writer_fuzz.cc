// TarBatchWriter round trip: the input is a batch cap and a few (name,
// content) entries; they are written into a scratch directory and the batches
// read back with TarReader. Every entry that check_tar_entry_name accepts
// comes back, in order, in the batch add() named, under the name that
// normalize_tar_name gives and with the same bytes; refused entries leave no
// trace; a batch of two or more entries stays within the cap; every batch is
// exactly its headers, padded contents and end-of-archive; and each add()
// lands in the batch that a model of the batch rule picks (refused items take
// no part in the decision), so no batch is closed early either. Entries
// are committed in groups that the input picks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/tar_reader.h"
#include "fuzz_util.h"
#include "output/item_name.h"
#include "output/tar_batch_writer.h"

namespace {

using fuzz::require;

// Cuts the fuzz input into pieces; reads past the end give zeros and empty
// strings.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  unsigned byte() {
    if (rest_.empty()) return 0;
    unsigned b = static_cast<unsigned char>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  std::string take(size_t n) {
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view rest_;
};

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "a batch is missing");
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

struct Entry {
  std::string batch;  // what add() returned
  std::string name;   // normalised
  std::string bytes;
};

uint64_t padded(uint64_t n) { return (n + 511) / 512 * 512; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz::scratch_dir();
  fuzz::empty_dir(dir);
  Input in(data, size);
  // Caps from 0 (a batch per entry) to a few blocks, where the rule bites.
  const uint64_t cap = in.byte() * 256;

  std::vector<Entry> written;
  uint64_t batches = 0;
  // The batch rule, modelled: the open batch's number (0: none yet) and its
  // bytes so far, end-of-archive not counted.
  uint64_t model_batch = 0, model_bytes = 0;
  {
    // Not durable: a sync per input would slow the search down to no gain.
    // A fixed run token: a new one holds the process id and random digits,
    // and names of another length or make-up take other paths.
    ad::TarBatchWriter writer(dir, cap, {false, "1-00000000"},
                              ad::posix_file_system());
    for (int i = 0; i < 16 && !in.empty(); ++i) {
      std::string name = in.take(in.byte());
      const size_t length = in.byte() * 64 + in.byte();
      std::string bytes = in.take(length);
      const ad::Status accepted = ad::check_tar_entry_name(name);
      ad::Result<std::string> batch =
          writer.add({name, ad::Buffer(std::string(bytes))});
      require(batch.ok() == accepted.ok(),
              "add and check_tar_entry_name disagree on a name");
      if (!batch.ok()) {
        require(batch.error() == accepted.error(), "add fails another way");
        continue;
      }
      const uint64_t entry = ad::tar::kBlockSize + padded(bytes.size());
      if (model_batch == 0 ||
          (model_bytes > 0 &&
           model_bytes + entry + ad::tar::kEndOfArchiveSize > cap)) {
        ++model_batch;
        model_bytes = 0;
      }
      model_bytes += entry;
      require(
          *batch == ad::join_output_path(dir, ad::batch_file_name(model_batch)),
          "add picks another batch than the batch rule");
      written.push_back(
          {*batch, *ad::normalize_tar_name(name), std::move(bytes)});
      // Groups of entries end where the input says: after a name of odd
      // length.
      if (name.size() % 2 == 1) require(writer.commit().ok(), "commit fails");
    }
    require(writer.commit().ok(), "commit fails");
    require(writer.finish().ok(), "finish fails");
  }

  // Batches are numbered from 1 with no gap; none is empty.
  while (
      access(
          ad::join_output_path(dir, ad::batch_file_name(batches + 1)).c_str(),
          F_OK) == 0) {
    ++batches;
  }
  size_t k = 0;
  for (uint64_t b = 1; b <= batches; ++b) {
    const std::string path = ad::join_output_path(dir, ad::batch_file_name(b));
    const std::string bytes = read_file(path);
    ad::TarReader reader{ad::Buffer(bytes)};
    uint64_t expected_size = ad::tar::kEndOfArchiveSize;
    size_t entries = 0;
    for (;;) {
      ad::Result<std::optional<ad::TarMember>> next = reader.next();
      require(next.ok(), "a batch does not read back");
      if (!*next) break;
      require(k < written.size() && written[k].batch == path,
              "an entry comes back in another batch");
      const ad::TarMember& m = **next;
      require(m.is_regular() && m.path == written[k].name &&
                  m.content.view() == written[k].bytes,
              "an entry comes back altered");
      expected_size += ad::tar::kBlockSize + padded(written[k].bytes.size());
      ++entries;
      ++k;
    }
    require(bytes.size() == expected_size, "a batch has stray bytes");
    require(entries < 2 || bytes.size() <= cap, "a batch exceeds the cap");
  }
  require(k == written.size(), "entries are lost");
  require(batches == model_batch, "the batch count differs from the rule's");
  return 0;
}
