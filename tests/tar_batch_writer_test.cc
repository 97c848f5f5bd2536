/*
 * Checks the writer that packs items into numbered tar files. An item goes in through add, which
 * names the batch that takes it; commit then makes the added entries part of the batch, and finish
 * closes it. Most tests run on a fake file system that can fail a chosen call, show the files
 * after each change and tell what a power cut would leave. The archives they expect are put
 * together here and compared byte for byte. The last two tests use a real disk, and one of them
 * reads the batches back with GNU tar and Python.
 */
#include "output/tar_batch_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "fake_file_system.h"
#include "format/tar_reader.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::FakeFileSystem;
using testing::FileCall;
using testing::FileOp;
using testing::make_item;
using testing::TempDir;

// `n` bytes running through every byte value, shifted by `seed` so that
// neighbouring items differ.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 7 and 256 have no common factor, so any 256 bytes in a row take each value once. With seed 3
  // the string begins 3, 10, 17.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 256);
  return s;
}

// Rounds up to whole 512-byte tar blocks: 0 stays 0, 1 gives 512, 512 stays 512 and 513 gives
// 1024.
uint64_t padded(uint64_t n) { return (n + 511) / 512 * 512; }

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative, and shifting it would give an index
  // outside kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Collapses runs of spaces, as GNU tar pads its listing columns.
std::string squeeze(const std::string& line) {
  std::istringstream in(line);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Picks the first write whose bytes begin with `bytes`.
std::function<bool(const FileCall&)> write_of(std::string bytes) {
  // The bytes are captured by value, so the picker stays valid after the caller's string is gone.
  return [bytes](const FileCall& call) {
    return call.op == FileOp::kWrite && call.data.starts_with(bytes);
  };
}

// Picks the first sync of a file that holds `bytes`: the one that makes
// them durable.
std::function<bool(const FileCall&)> sync_of(std::string bytes) {
  // Looks anywhere in the file's bytes, since an entry can lie behind others, and passes over
  // syncs that are not of a file.
  return [bytes](const FileCall& call) {
    return call.op == FileOp::kSync && call.sync == FileCall::Sync::kFile &&
           call.data.find(bytes) != std::string::npos;
  };
}

// Picks the first call of `op`.
std::function<bool(const FileCall&)> first(FileOp op) {
  return [op](const FileCall& call) { return call.op == op; };
}

// For picking out the write or sync of one entry's header. The size is part of the header, so it
// must be the exact length of the entry's data.
std::string header_of(const std::string& name, uint64_t size) {
  const auto header = testing::gnu_file_header(name, size);
  return std::string(header.data(), header.size());
}

// Two blocks of zeros, the mark that ends a tar archive.
const std::string kEndOfArchive(1024, '\0');

struct BatchMember {
  std::string name;
  std::string data;
};

// The exact bytes of a batch holding `members`: each header, its data and
// padding, then the end-of-archive.
std::string archive_of(const std::vector<BatchMember>& members) {
  std::string out;
  for (const auto& m : members) {
    const auto header = testing::gnu_file_header(m.name, m.data.size());
    out.append(header.data(), header.size());
    out += m.data;
    // 5 bytes of data get 507 zeros; an entry of 0 or 512 bytes gets none.
    out.append(padded(m.data.size()) - m.data.size(), '\0');
  }
  return out + std::string(1024, '\0');
}

// The members that TarReader finds in `archive`, all regular files; fails
// the test when it does not read as a whole archive.
std::vector<BatchMember> members_of(const std::string& archive) {
  std::vector<BatchMember> out;
  for (const TarMember& m : testing::tar_reader_members(archive)) {
    EXPECT_TRUE(m.is_regular());
    out.push_back({m.path, std::string(m.content.view())});
  }
  return out;
}

bool operator==(const BatchMember& a, const BatchMember& b) {
  return a.name == b.name && a.data == b.data;
}

// Reads `path` back with GNU tar (listing and extraction) and with Python's
// tarfile, and checks its exact size and end-of-archive.
void expect_batch_holds(const std::string& path,
                        const std::vector<BatchMember>& members) {
  SCOPED_TRACE(path);
  // Starts with the 1024 bytes of the end mark. Entries of 0, 5 and 512 bytes add 512, 1024 and
  // 1024, so such a batch is 3584 bytes long. GNU tar itself would by default fill the file up to
  // 10240; the writer does not.
  uint64_t size = 1024;
  for (const auto& m : members) size += 512 + padded(m.data.size());
  const std::string file = testing::read_file(path);
  ASSERT_EQ(file.size(), size);
  EXPECT_EQ(file.substr(file.size() - 1024), std::string(1024, '\0'));

  // Numeric owners and UTC keep the listing independent of the machine's user names and time zone.
  auto listing =
      testing::run_process({"tar", "--numeric-owner", "--utc", "-tvf", path});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  // tar can warn about a damaged end of archive and still exit with 0, so its error output must be
  // empty too.
  EXPECT_EQ(listing.err, "");
  std::vector<std::string> want_listing, want_python;
  for (const auto& m : members) {
    const std::string size_text = std::to_string(m.data.size());
    want_listing.push_back("-rw-r--r-- 0/0 " + size_text +
                           " 1970-01-01 00:00 " + m.name);
    // One tab-separated line for each member, to match the output of tar_list.py. The data is in
    // hex, so no byte of it can break a line or a field.
    want_python.push_back(m.name + "\t00\t644\t0\t0\t0\t" + size_text + "\t" +
                          hex(m.data));
  }
  std::vector<std::string> got_listing;
  for (const auto& line : lines(listing.out))
    got_listing.push_back(squeeze(line));
  EXPECT_EQ(got_listing, want_listing);

  TempDir extracted;
  auto extract =
      testing::run_process({"tar", "-xf", path, "-C", extracted.path()});
  ASSERT_EQ(extract.exit_status, 0) << extract.err;
  for (const auto& m : members) {
    EXPECT_EQ(testing::read_file(extracted / m.name), m.data) << m.name;
  }

  auto python = testing::run_process(
      {"python3", std::string(AD_TESTS_DIR) + "/tar_list.py", path});
  ASSERT_EQ(python.exit_status, 0) << python.err;
  EXPECT_EQ(lines(python.out), want_python);
}

// The name rule's refusals (tar_header_test.cc) come through unchanged.
TEST(TarBatchWriterTest, NameRefusalsOfTheNameRule) {
  // Absolute, climbing, one character longer than the 100 bytes of a tar header's name field, with
  // a zero byte inside, and empty. The explicit length 5 keeps the zero byte, which would
  // otherwise end the string.
  const std::string names[] = {"/abs/name", "a/../b", std::string(101, 'a'),
                               std::string("d/a\0b", 5), ""};
  for (const std::string& name : names) {
    // The check and the header builder must refuse with the very error of normalize_tar_name, so
    // that a caller sees one message whichever of them stops the name.
    auto normalized = normalize_tar_name(name);
    ASSERT_FALSE(normalized.ok()) << name;
    Status checked = check_tar_entry_name(name);
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_EQ(checked.error(), normalized.error()) << name;
    auto header = build_tar_header(name, 0);
    ASSERT_FALSE(header.ok()) << name;
    EXPECT_EQ(header.error(), normalized.error()) << name;
  }
}

TEST(TarBatchWriterTest, NamesWithoutAFileNameAreNoEntries) {
  // Normalised as the name rule says, but a regular-file entry so named
  // would read back as a directory (or as the archive's own root).
  struct Case {
    std::string name;
    std::string normalized;
  };
  const Case cases[] = {
      {"dir/", "dir/"},
      {"dir//", "dir/"},
      {"2024-01-02/ACC/", "2024-01-02/ACC/"},
      {"./", "./"},
      {".", "."},
      {".//.", "."},
      {"a/./b/.", "a/b"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_tar_name(c.name);
    ASSERT_TRUE(normalized.ok()) << c.name;
    EXPECT_EQ(*normalized, c.normalized);
    // The refusal quotes the name as given. For a/./b/. the normalised a/b looks like a file name,
    // but the given name ends in a dot and is refused all the same.
    const std::string refusal =
        "refusing to write \"" + c.name + "\": the name has no file name";
    Status checked = check_tar_entry_name(c.name);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message(), refusal);
    auto header = build_tar_header(c.name, 0);
    ASSERT_FALSE(header.ok()) << c.name;
    EXPECT_EQ(header.error().message(), refusal);
  }
}

TEST(TarBatchWriterTest, BatchFileNames) {
  struct Case {
    uint64_t index;
    std::string name;
  };
  // Six digits are the least, not the most: from 1000000 on the number just gets longer.
  const Case cases[] = {
      {1, "batch_000001.tar"},
      {42, "batch_000042.tar"},
      {999999, "batch_999999.tar"},
      {1000000, "batch_1000000.tar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_file_name(c.index), c.name) << c.index;
  }
}

using testing::kDurable;
using testing::kToken;

// Adds `m` and commits it at once; the batch that took it.
Result<std::string> add_one(TarBatchWriter& writer, const BatchMember& m) {
  // The path is what add returned; it is given up for the error if the commit fails.
  Result<std::string> path = writer.add(make_item(m.name, m.data));
  if (!path.ok()) return path;
  if (Status s = writer.commit(); !s.ok()) return std::move(s).error();
  return path;
}

TEST(TarBatchWriterTest, BatchRule) {
  struct Case {
    std::string label;
    uint64_t cap;
    std::vector<size_t> sizes;
    std::vector<uint64_t> batch_of_item;
  };
  // An entry costs its 512-byte header plus its padded data, and the batch 1024 more for the end
  // mark. 1000 bytes make 1536, and 6 * 1536 + 1024 = 10240, so the seventh item opens batch 2.
  // Two empty entries need 2 * 512 + 1024 = 2048, one more than 2047 allows. The 5000 bytes need
  // 5632 + 1024 = 6656, over the cap of 4096, and are still taken, alone; the two small entries
  // then share the next batch with 3072.
  const Case cases[] = {
      {"six 1536-byte entries fill 10240 exactly",
       10240,
       {1000, 1000, 1000, 1000, 1000, 1000, 1000},
       {1, 1, 1, 1, 1, 1, 2}},
      {"cap 0 gives every item its own batch", 0, {0, 512, 513}, {1, 2, 3}},
      {"two empty entries fit 2048", 2048, {0, 0, 0}, {1, 1, 2}},
      {"2047 keeps them apart", 2047, {0, 0}, {1, 2}},
      {"an oversized first entry gets a batch of its own",
       4096,
       {5000, 10, 10},
       {1, 2, 2}},
      {"no cap: every size in one batch",
       UINT64_MAX,
       {100, 20000, 8192, 1, 0, 512, 8191, 16384},
       {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // One commit per entry, then one for all: the rule does not care.
    for (const bool each : {true, false}) {
      SCOPED_TRACE(c.label + (each ? ", a commit each" : ", one commit"));
      FakeFileSystem fs({"out"});
      std::map<std::string, std::vector<BatchMember>> batches;
      {
        // The writer is destroyed before the files are compared, since its lock file can be in the
        // directory for as long as it lives.
        TarBatchWriter writer("out", c.cap, kDurable, fs);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
          BatchMember m{"2024-01-02/item" + std::to_string(i) + ".bin",
                        pattern(c.sizes[i], static_cast<unsigned>(i))};
          auto path = writer.add(make_item(m.name, m.data));
          ASSERT_TRUE(path.ok()) << i << ": " << path.error().message();
          EXPECT_EQ(*path, "out/" + batch_file_name(c.batch_of_item[i])) << i;
          batches[*path].push_back(std::move(m));
          if (each) {
            ASSERT_TRUE(writer.commit().ok());
          }
        }
        // With a commit for each entry there is nothing left to commit here, and that must succeed
        // too.
        ASSERT_TRUE(writer.commit().ok());
        ASSERT_TRUE(writer.finish().ok());
      }
      EXPECT_EQ(fs.open_files(), 0);
      std::map<std::string, std::string> want;
      for (const auto& [path, members] : batches) {
        want[path] = archive_of(members);
        // The cap binds a batch from its second entry on; a first entry is taken whatever its
        // size.
        if (members.size() >= 2) {
          EXPECT_LE(want[path].size(), c.cap) << path;
        }
      }
      EXPECT_EQ(fs.files(), want);
      EXPECT_EQ(testing::visible(fs.after_power_cut()), want);
    }
  }
}

TEST(TarBatchWriterTest, NoItemNoBatch) {
  FakeFileSystem fs({"out"});
  TarBatchWriter writer("out", 10240, kDurable, fs);
  EXPECT_TRUE(writer.commit().ok());
  EXPECT_TRUE(writer.finish().ok());
  EXPECT_TRUE(writer.finish().ok());
  // Not even a lock file is there, although the writer is still alive.
  EXPECT_TRUE(fs.files().empty());
}

// After every call, whether the process dies or the power fails there, the
// batch reads back as a whole archive of committed entries: none before the
// commit that makes it appear, every one it committed after.
TEST(TarBatchWriterTest, EveryStepLeavesAWholeBatch) {
  const std::string path = "out/batch_000001.tar";
  // Groups of entries, sizes below, at and above a block and a page.
  const std::vector<std::vector<size_t>> groups = {
      {0, 5}, {512}, {700, 4096}, {20000}};
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    FakeFileSystem fs({"out"});
    std::vector<BatchMember> committed;
    // What may be seen: at least the committed entries; while a commit
    // runs, the entries of its group too.
    size_t at_least = 0, at_most = 0;
    std::vector<BatchMember> all;
    // A missing file is fine as long as nothing is committed. Otherwise the batch must read as a
    // whole archive whose entries are the first ones added, in order, and whose count lies between
    // at_least and at_most.
    auto check = [&](const std::map<std::string, std::string>& files,
                     bool power_cut) {
      auto it = files.find(path);
      if (it == files.end()) {
        EXPECT_EQ(at_least, 0u);
        return;
      }
      const std::vector<BatchMember> got = members_of(it->second);
      EXPECT_GE(got.size(), at_least) << (power_cut ? "power cut" : "crash");
      EXPECT_LE(got.size(), at_most);
      EXPECT_EQ(
          got, std::vector<BatchMember>(all.begin(), all.begin() + got.size()));
    };
    fs.on_change([&] {
      check(fs.files(), false);
      // Without syncs nothing is promised about a power cut, so that check is for the durable
      // writer.
      if (durable) check(fs.after_power_cut(), true);
    });
    TarBatchWriter writer("out", 1 << 20, {durable, kToken}, fs);
    for (const auto& group : groups) {
      for (size_t size : group) {
        all.push_back({"d/item" + std::to_string(size), pattern(size, 3)});
        ASSERT_TRUE(
            writer.add(make_item(all.back().name, all.back().data)).ok());
      }
      // Raised just before the commit and not at the add: an entry that shows up in the batch
      // between the two fails the check. at_least follows once commit has returned, when the group
      // must be there for good.
      at_most = all.size();
      ASSERT_TRUE(writer.commit().ok());
      at_least = all.size();
      EXPECT_EQ(fs.bytes(path), archive_of(all));
    }
    ASSERT_TRUE(writer.finish().ok());
    fs.on_change(nullptr);
    if (durable) {
      EXPECT_EQ(fs.after_power_cut().at(path), archive_of(all));
    }
  }
}

TEST(TarBatchWriterTest, MoveHandsOverOpenBatch) {
  FakeFileSystem fs({"out"});
  TarBatchWriter first("out", 1 << 20, kDurable, fs);
  ASSERT_TRUE(add_one(first, {"a", "1"}).ok());
  {
    // The first writer's open batch, with a in it, passes to the second, so b joins batch 1
    // instead of opening batch 2.
    TarBatchWriter second(std::move(first));
    auto path = add_one(second, {"b", "2"});
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "out/batch_000001.tar");
  }
  EXPECT_EQ(fs.open_files(), 0);
  EXPECT_TRUE(first.finish().ok());  // holds no batch any more
  // second closes the batch when it is destroyed, without a call to finish, and first must not
  // close it again.
  EXPECT_EQ(fs.calls(FileOp::kClose), 1u);
  EXPECT_EQ(fs.bytes("out/batch_000001.tar"),
            archive_of({{"a", "1"}, {"b", "2"}}));
}

TEST(TarBatchWriterTest, FailedOpenSpendsTheNumber) {
  struct Case {
    std::string label;
    std::function<void(FakeFileSystem&)> setup;
    std::string error;
    bool out_exists = true;
  };
  // Opening a batch takes a lock file, creates the batch's file and writes the end mark, and each
  // case fails at one of these steps. The last one stops after 100 of the 1024 bytes, which have
  // to be cleared away.
  const Case cases[] = {
      {"no output directory", [](FakeFileSystem&) {},
       "taking a lock file in \"out\": No such file or directory (os error 2)",
       false},
      {"the create fails",
       [](FakeFileSystem& fs) { fs.fail_when(first(FileOp::kCreate), EACCES); },
       "writing \"out/batch_000001.tar\": Permission denied (os error 13)"},
      {"the end-of-archive cannot be written",
       [](FakeFileSystem& fs) {
         fs.fail_when(write_of(kEndOfArchive), ENOSPC);
       },
       "writing \"out/batch_000001.tar\": No space left on device (os error "
       "28)"},
      {"the end-of-archive is cut short",
       [](FakeFileSystem& fs) {
         fs.cut_write_when(write_of(kEndOfArchive), 100, ENOSPC);
       },
       "writing \"out/batch_000001.tar\": No space left on device (os error "
       "28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs(c.out_exists ? std::vector<std::string>{"out"}
                                   : std::vector<std::string>{});
    c.setup(fs);
    TarBatchWriter writer("out", 0, kDurable, fs);
    auto failed = writer.add(make_item("a", "x"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().joined(), c.error);
    // No batch is open and no empty or torn file is left.
    EXPECT_TRUE(fs.files().empty() ||
                fs.files() == (std::map<std::string, std::string>{
                                  {"out/.lock-1-00000000", "tar"}}));
    EXPECT_TRUE(writer.finish().ok());
    if (!c.out_exists) {
      ASSERT_TRUE(fs.create_dirs("out").ok());
    }
    auto path = add_one(writer, {"a", "x"});
    ASSERT_TRUE(path.ok()) << path.error().message();
    // The failed open used up number 1, so the retry gets the next one.
    EXPECT_EQ(*path, "out/batch_000002.tar");
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_EQ(fs.files(),
              (std::map<std::string, std::string>{
                  {"out/.lock-1-00000000", "tar"},
                  {"out/batch_000002.tar", archive_of({{"a", "x"}})}}));
  }
}

TEST(TarBatchWriterTest, ADirectoryInTheBatchsPlaceFailsTheCommit) {
  FakeFileSystem fs({"out/batch_000001.tar"});
  TarBatchWriter writer("out", 0, kDurable, fs);
  // The add succeeds because the batch is still a hidden .partial file; the directory is not met
  // until commit renames that file to its final name.
  ASSERT_TRUE(writer.add(make_item("a", "x")).ok());
  Status committed = writer.commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().chain(),
            (std::vector<std::string>{"renaming \"out/.partial-1-00000000-0\" "
                                      "to \"out/batch_000001.tar\"",
                                      "Is a directory (os error 21)"}));
}

TEST(TarBatchWriterTest, RefusedNameOpensNoBatch) {
  FakeFileSystem fs({"out"});
  TarBatchWriter writer("out", 0, kDurable, fs);
  ASSERT_TRUE(add_one(writer, {"a", "1"}).ok());
  // With cap 0 any further entry would open a batch: a refused one does not.
  const uint64_t creates = fs.calls(FileOp::kCreate);
  auto refused = writer.add(make_item("../x", "2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "paths in archives must not have `..` when setting path for ");
  refused = writer.add(make_item("dir/", ""));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing to write \"dir/\": the name has no file name");
  // Both names are refused before a file is created, and no number is spent: the next batch is 2.
  EXPECT_EQ(fs.calls(FileOp::kCreate), creates);
  auto path = add_one(writer, {"b", "3"});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "out/batch_000002.tar");
  ASSERT_TRUE(writer.finish().ok());

  EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{
                            {"out/.lock-1-00000000", "tar"},
                            {"out/batch_000001.tar", archive_of({{"a", "1"}})},
                            {"out/batch_000002.tar", archive_of({{"b", "3"}})},
                        }));
}

TEST(TarBatchWriterTest, FailedEntryIsCutOffAndTheBatchStaysWhole) {
  const std::string big = pattern(100000, 2);
  const std::string enospc = "No space left on device (os error 28)";
  const std::string efbig = "File too large (os error 27)";
  struct Case {
    std::string label;
    std::function<void(FakeFileSystem&)> fault;
    std::string error;
  };
  // Both faults hit the write of the data, which happens in add, so add reports them and no commit
  // is needed.
  const Case cases[] = {
      {"data cut short",
       [&](FakeFileSystem& fs) {
         fs.cut_write_when(write_of(big), 5000, EFBIG);
       },
       efbig},
      {"data not written at all",
       [&](FakeFileSystem& fs) { fs.fail_when(write_of(big), ENOSPC); },
       enospc},
  };
  const BatchMember a{"a", pattern(1000, 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs({"out"});
    c.fault(fs);
    const std::string path = "out/batch_000001.tar";
    TarBatchWriter writer("out", 1 << 20, kDurable, fs);
    ASSERT_TRUE(add_one(writer, a).ok());
    auto failed = writer.add(make_item("big", big));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"writing \"" + path + "\"", c.error}));
    EXPECT_EQ(fs.bytes(path), archive_of({a}));
    // The batch takes further entries where the failed one began.
    auto next = add_one(writer, {"c", "after"});
    ASSERT_TRUE(next.ok());
    // Unlike a failed open, a failed entry does not cost the batch: c goes into the same file,
    // right behind a.
    EXPECT_EQ(*next, path);
    ASSERT_TRUE(writer.finish().ok());
    EXPECT_EQ(fs.bytes(path), archive_of({a, {"c", "after"}}));
  }
}

TEST(TarBatchWriterTest, FailedCommitLeavesTheCommittedEntries) {
  // a is committed; then b's entry fails at the commit.
  const std::string b_header = header_of("b", 6);
  const std::string eio = "Input/output error (os error 5)";
  struct Case {
    std::string label;
    std::function<void(FakeFileSystem&)> fault;
    std::string error;
  };
  // The data is written in add but synced in commit, which also writes and syncs the header. The
  // cases fail at these three steps of the commit. b_header is built for 6 bytes, the length of
  // the word second.
  const Case cases[] = {
      {"the header cannot be written",
       [&](FakeFileSystem& fs) { fs.fail_when(write_of(b_header), EIO); },
       "writing \"out/batch_000001.tar\": " + eio},
      {"the data cannot be synced",
       [](FakeFileSystem& fs) { fs.fail_when(sync_of("second"), EIO); },
       "syncing \"out/batch_000001.tar\": " + eio},
      {"the header cannot be synced",
       [&](FakeFileSystem& fs) { fs.fail_when(sync_of(b_header), EIO); },
       "syncing \"out/batch_000001.tar\": " + eio},
  };
  const BatchMember a{"a", "first"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFileSystem fs({"out"});
    c.fault(fs);
    {
      TarBatchWriter writer("out", 1 << 20, kDurable, fs);
      ASSERT_TRUE(add_one(writer, a).ok());
      ASSERT_TRUE(writer.add(make_item("b", "second")).ok());
      Status committed = writer.commit();
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().joined(), c.error);
    }
    // Discarding the writer cuts b off again.
    EXPECT_EQ(fs.bytes("out/batch_000001.tar"), archive_of({a}));
  }
}

TEST(TarBatchWriterTest, FailedCutReportsTheWriteError) {
  FakeFileSystem fs({"out"});
  fs.fail_when(write_of("x"), ENOSPC);
  // The cut that should take the failed entry off fails as well. The caller still gets the write's
  // error, as the cause, and not the one from cleaning up.
  fs.fail_when(first(FileOp::kTruncate), EIO);
  TarBatchWriter writer("out", 1 << 20, kDurable, fs);
  auto failed = writer.add(make_item("a", "x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().chain(),
      (std::vector<std::string>{"writing \"out/batch_000001.tar\"",
                                "No space left on device (os error 28)"}));
  // Only the first cut was tried.
  EXPECT_EQ(fs.calls(FileOp::kTruncate), 1u);
}

TEST(TarBatchWriterTest, FailedCloseStillClosesTheBatch) {
  FakeFileSystem fs({"out"});
  fs.fail_when(
      [](const FileCall& call) {
        // Matched by path, so closing another file, such as the lock file, does not set off the
        // fault.
        return call.op == FileOp::kClose && call.path == "out/batch_000001.tar";
      },
      EIO);
  TarBatchWriter writer("out", 1 << 20, kDurable, fs);
  ASSERT_TRUE(add_one(writer, {"a", "x"}).ok());
  Status closed = writer.finish();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(
      closed.error().joined(),
      "closing \"out/batch_000001.tar\": Input/output error (os error 5)");
  // The batch was let go although its close failed: there is nothing left to finish, and the next
  // item opens batch 2.
  EXPECT_TRUE(writer.finish().ok());
  auto path = add_one(writer, {"b", "y"});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "out/batch_000002.tar");
}

TEST(TarBatchWriterTest, EarlierRunFilesOverwrittenOrLeft) {
  FakeFileSystem fs({"out"});
  // Far longer than the 2048 bytes of the new archive, so a leftover tail of the old file would
  // show in the comparison.
  fs.put_file("out/batch_000001.tar", std::string(100000, 'j'));
  fs.put_file("out/batch_000003.tar", "old");
  {
    TarBatchWriter writer("out", 0, kDurable, fs);
    ASSERT_TRUE(add_one(writer, {"a", "new"}).ok());
    ASSERT_TRUE(writer.finish().ok());
  }
  EXPECT_EQ(fs.files(),
            (std::map<std::string, std::string>{
                {"out/batch_000001.tar", archive_of({{"a", "new"}})},
                {"out/batch_000003.tar", "old"},
            }));
}

// On a real disk: what the writer leaves reads back with GNU tar and
// Python's tarfile, after each commit and at the end.
TEST(TarBatchWriterTest, BatchesReadBackWithOtherTools) {
  TempDir dir;
  const std::string path = dir / "batch_000001.tar";
  std::vector<BatchMember> members;
  TarBatchWriter writer(dir.path(), 1 << 20, kDurable, posix_file_system());
  for (size_t size : {0, 5, 512, 700, 4096, 20000}) {
    members.push_back({"d/item" + std::to_string(size), pattern(size, 3)});
    ASSERT_TRUE(
        writer.add(make_item(members.back().name, members.back().data)).ok());
    // Three entries are committed here and the batch stays open, so the tools read a file that is
    // still going to grow.
    if (size == 512) {
      ASSERT_TRUE(writer.commit().ok());
      expect_batch_holds(path, members);
    }
  }
  ASSERT_TRUE(writer.commit().ok());
  expect_batch_holds(path, members);
  ASSERT_TRUE(writer.finish().ok());
  EXPECT_EQ(testing::read_file(path), archive_of(members));
}

TEST(TarBatchWriterTest, BatchFileModeFollowsUmask) {
  TempDir dir;
  // New files lose the bits of the mask: 0666 without 027 is 0640. add creates the file, so the
  // mask is set just around it.
  mode_t old = umask(027);
  TarBatchWriter writer(dir.path(), 0, kDurable, posix_file_system());
  auto added = writer.add(make_item("a", "x"));
  // The umask belongs to the whole process, so it is put back before a failed assertion can leave
  // the test.
  umask(old);
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(writer.commit().ok());
  struct stat st;
  ASSERT_EQ(stat((dir / "batch_000001.tar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(writer.finish().ok());
}

}  // namespace
}  // namespace ad
