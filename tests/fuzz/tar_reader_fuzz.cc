// TarReader and extract_submission over arbitrary archives. Every member's
// content is a slice inside the archive, after the previous member's; an
// error or the end repeats; extract_submission yields the regular members
// with usable file names, in order, with their bytes, under
// "{filingDate}/{accession}/"; and no item name that the output accepts is
// absolute or climbs out with "..".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/extract_submission.h"
#include "format/names.h"
#include "format/tar_reader.h"
#include "fuzz_util.h"
#include "memory/memory_budget.h"
#include "output/output_sink.h"
#include "output/tar_batch_writer.h"

namespace {

using fuzz::require;

constexpr std::string_view kPrefix = "2024-01-02/0000000000-24-000001/";

bool escapes(std::string_view name) {
  if (name.starts_with('/')) return true;
  for (size_t begin = 0; begin <= name.size();) {
    size_t end = std::min(name.find('/', begin), name.size());
    if (name.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// Both output forms must refuse an item name that would leave the output
// directory.
void check_written_name(std::string_view name) {
  if (ad::check_item_name(name).ok()) {
    require(!escapes(name) && !name.empty() && !name.ends_with('/'),
            "check_item_name accepts a name outside the directory");
  }
  if (ad::Result<std::string> stored = ad::normalize_tar_name(name)) {
    require(!escapes(*stored) && stored->size() <= 100,
            "normalize_tar_name keeps a name outside the directory");
  }
}

struct Member {
  char type;
  std::string path;
  ad::Buffer content;
};

// Walks the whole archive; returns its members and whether it ended without
// error.
bool read_all(const ad::Buffer& archive, std::vector<Member>& members) {
  ad::TarReader reader(archive);
  const char* const begin = archive.data();
  const char* after_last = begin;
  for (;;) {
    ad::Result<std::optional<ad::TarMember>> next = reader.next();
    if (!next.ok() || !*next) {
      // The outcome repeats without reading further.
      ad::Result<std::optional<ad::TarMember>> again = reader.next();
      require(next.ok() == again.ok(), "the reader's outcome changes");
      if (!next.ok()) {
        require(next.error() == again.error(), "the reader's error changes");
        return false;
      }
      require(!*again, "the reader goes on after the end");
      return true;
    }
    const ad::TarMember& m = **next;
    const ad::Buffer& c = m.content;
    if (!c.empty()) {
      require(c.data() >= after_last &&
                  c.data() + c.size() <= begin + archive.size(),
              "a member's content lies outside the archive or overlaps");
      after_last = c.data() + c.size();
    }
    if (m.type >= '1' && m.type <= '6') {
      require(c.empty(), "a member without data has content");
    }
    members.push_back({m.type, m.path, c});
  }
}

void check_extract(const ad::Buffer& archive,
                   const std::vector<Member>& members, bool ended) {
  ad::Job job;
  job.filingDate = "2024-01-02";
  job.accession = "0000000000-24-000001";
  // Decompressed members are held within a budget, as in a run.
  static ad::MemoryBudget budget(256u << 20);
  static ad::DecoderContexts decoders;
  for (bool decompress : {false, true}) {
    ad::Charge allowance = std::move(*budget.try_take(0));
    ad::Result<std::vector<ad::DownloadItem>> items =
        ad::extract_submission(job, archive, decompress, allowance, decoders);
    if (!ended) {
      require(!items.ok(), "extraction ignores a broken archive");
      continue;
    }
    if (!items.ok()) {
      require(decompress, "extraction fails on a sound archive");
      continue;
    }
    size_t k = 0;
    for (const Member& m : members) {
      if (m.type != '0' && m.type != '\0') continue;
      ad::Result<std::string> name = ad::file_name(m.path);
      if (!name.ok() || fuzz::utf8_fault(*name)) continue;
      require(k < items->size(), "extraction drops a member");
      const ad::DownloadItem& item = (*items)[k++];
      require(item.name.starts_with(kPrefix),
              "an item lies outside its filing");
      const std::string_view last =
          std::string_view(item.name).substr(kPrefix.size());
      require(last.find('/') == std::string_view::npos,
              "an item name has directory parts");
      if (*name == "metadata.json") {
        require(last == *name && item.bytes.view() == m.content.view(),
                "metadata.json is altered");
      } else {
        require(last == ad::document_output_name(*name, decompress),
                "an item is misnamed");
        if (!decompress) {
          require(item.bytes.view() == m.content.view(),
                  "an item's bytes differ from the member");
        }
      }
      check_written_name(item.name);
    }
    require(k == items->size(), "extraction invents items");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ad::Buffer archive(
      std::string(reinterpret_cast<const char*>(data), size));
  std::vector<Member> members;
  const bool ended = read_all(archive, members);
  check_extract(archive, members, ended);
  for (const Member& m : members) check_written_name(m.path);
  return 0;
}
