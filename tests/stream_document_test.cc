// A body that arrives in pieces, decoded and written as it comes.

#include "filing/stream_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "fake_http_client.h"
#include "format/extract_submission.h"
#include "output/streamed_files.h"
#include "tar_samples.h"
#include "test_server.h"
#include "test_util.h"
#include "zstd_samples.h"

namespace ad {
namespace {

constexpr const char* kOut = "out";

// Holds what the runs of one test share: the fake disk, the budget and the pool. Each run gets a
// new context and a new stream, and a test looks at the shared parts afterwards. A test that needs
// another budget assigns budget_ before it calls run().
class StreamDocumentTest : public ::testing::Test {
 protected:
  // Streams `body` into a document; the file's bytes, or the error.
  Result<std::string> run(std::string body, std::vector<size_t> sizes,
                          StreamedDocument document,
                          std::optional<std::string> failure = {}) {
    std::shared_ptr<JobContext> c = context();
    body_ = std::make_shared<testing::FakeBodyStream>(
        Buffer(std::move(body)), std::move(sizes), std::move(failure));
    auto file =
        testing::run_task(stream_document(*c, body_, std::move(document)));
    // A failure comes back in one of two ways: as the task's own error, or recorded in a file that
    // was returned all the same. Both become the error of this Result.
    if (!file.ok()) return std::move(file).error();
    if (!(*file)->failure().ok()) return (*file)->failure().error();
    EXPECT_EQ(fs_.bytes((*file)->path()).size(), (*file)->size());
    return fs_.bytes((*file)->path());
  }

  // A run's context: one decode at a time on the pool, the fixture's
  // budget and hidden files.
  std::shared_ptr<JobContext> context() {
    auto c = std::make_shared<JobContext>();
    c->limiter = std::make_shared<Limiter>(1);
    c->pool = &pool_;
    c->budget = budget_;
    c->streamed_files = files_;
    return c;
  }

  // Files of the output directory but the lock file.
  std::vector<std::string> hidden_files() const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : fs_.files()) {
      // The lock file can outlive the documents, and counting it would spoil the checks that a
      // failed run leaves nothing behind.
      if (path.find("/.lock-") == std::string::npos) out.push_back(path);
    }
    return out;
  }

  // Declared ahead of files_, which is built on it: members are set up in this order and destroyed
  // in reverse, so the disk outlives the fixture's hold on files_.
  testing::FakeFileSystem fs_{{kOut}};
  std::shared_ptr<StreamedFiles> files_ =
      std::make_shared<OutputStreamedFiles>(kOut, fs_);
  std::shared_ptr<MemoryBudget> budget_ =
      std::make_shared<MemoryBudget>(64 * 1024 * 1024);
  std::shared_ptr<testing::FakeBodyStream> body_;
  BlockingPool pool_{1};
};

// With only_zstd off, a body that is not zstd is an error and not a document to be stored as it
// came.
const StreamedDocument kDecode{.decompress = true,
                               .only_zstd = false,
                               .body_size = std::nullopt,
                               .url = "https://archive.test/x"};

TEST_F(StreamDocumentTest, GivesTheDocumentWhereverThePiecesAreCut) {
  using testing::compress;
  const std::string text = testing::filing_text(300 * 1024);
  // The first frame gives the first 100 bytes of the text, the skippable frame gives none, and the
  // last gives the rest. The document is right only if decoding carries on after each frame's end
  // and drops the word in the middle.
  const std::string frames = compress(text.substr(0, 100)) +
                             testing::skippable("meta") +
                             compress(text.substr(100));
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {3, 7}, {4096}, {128 * 1024}, {frames.size()}};
  for (const auto& sizes : cuts) {
    SCOPED_TRACE(sizes[0]);
    Result<std::string> got = run(frames, sizes, kDecode);
    ASSERT_TRUE(got.ok()) << got.error().joined();
    EXPECT_TRUE(*got == text);
    // The decoder's buffers and the frame's window, never the document.
    EXPECT_LT(budget_->peak(), 3 * 1024 * 1024);
    EXPECT_EQ(budget_->used(), 0u);
  }
  // A legacy frame is gathered whole and needs its decoder's largest
  // window.
  budget_ = std::make_shared<MemoryBudget>(256 * 1024 * 1024);
  // The current frames stay in front, so the decoder has to change over to the old format in the
  // middle of a body.
  const std::string old = frames + testing::legacy_v07_frame("old frame");
  for (const auto& sizes : cuts) {
    SCOPED_TRACE(sizes[0]);
    Result<std::string> got = run(old, sizes, kDecode);
    ASSERT_TRUE(got.ok()) << got.error().joined();
    EXPECT_TRUE(*got == text + "old frame");
    EXPECT_EQ(budget_->used(), 0u);
  }
}

TEST_F(StreamDocumentTest, StoresWhatIsNotToBeDecodedAsItCame) {
  const std::string zst = testing::compress("a zstd document");
  struct Case {
    std::string body;
    bool decompress, only_zstd;
    std::string stored;
  };
  // The first body is zstd, but decoding is off. The next two are stored as they are because
  // only_zstd is on and they are not zstd; ab is even shorter than zstd's four-byte magic number,
  // so the body ends before there is enough to compare, and its two bytes must still reach the
  // file. The last shows that the same settings do decode real zstd.
  const Case cases[] = {
      {zst, false, false, zst},
      {"plain text, not zstd", true, true, "plain text, not zstd"},
      {"ab", true, true, "ab"},
      {zst, true, true, "a zstd document"},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 3 bytes cut the magic number apart; 1000 bytes take in each of these bodies
    // whole.
    for (size_t size : {1, 3, 1000}) {
      Result<std::string> got = run(c.body, {size},
                                    {.decompress = c.decompress,
                                     .only_zstd = c.only_zstd,
                                     .body_size = std::nullopt,
                                     .url = "u"});
      ASSERT_TRUE(got.ok()) << got.error().joined();
      EXPECT_EQ(*got, c.stored);
    }
  }
}

TEST_F(StreamDocumentTest, FailsInTheOrderOfABodyHeldWhole) {
  const std::string frame = testing::compress(testing::filing_text(200000));
  const std::string cut = frame.substr(0, frame.size() / 2);
  std::string corrupt = frame;
  // The start of the frame stays intact, so the body is still recognised as zstd and the damage
  // lies further in. The length stays that of the good frame, which the wrong-length case below
  // relies on.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[corrupt.size() / 2 + 1] ^= 0x5a;
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> read_failure;
    std::optional<uint64_t> body_size;
    std::string error;
  };
  // The read's verdict comes before the decoder's. The cut body alone is an incomplete frame, but
  // when the read failed too, the connection error is reported; the damaged body behaves alike. A
  // range's length also comes first: the damaged body is one byte short of the frame.size() + 1
  // asked for, and that is the error given, not the damage.
  const Case cases[] = {
      {"cut mid-frame", cut, std::nullopt, std::nullopt, "incomplete frame"},
      {"cut and the read failed", cut, "connection lost", std::nullopt,
       "connection lost"},
      {"corrupt and the read failed", corrupt, "connection lost", std::nullopt,
       "connection lost"},
      {"a range of the wrong length", corrupt, std::nullopt, frame.size() + 1,
       "range response had the wrong length: https://archive.test/x"},
      {"not zstd", "plain", std::nullopt, std::nullopt,
       "Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamedDocument document = kDecode;
    document.body_size = c.body_size;
    Result<std::string> got = run(c.body, {1000}, document, c.read_failure);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().joined(), c.error);
    // A failed body is read to its end, for the read's verdict.
    EXPECT_EQ(body_->read(), c.body.size());
    EXPECT_TRUE(hidden_files().empty());
    EXPECT_EQ(budget_->used(), 0u);
  }
}

TEST_F(StreamDocumentTest, ABombStopsAtTheBudgetNotTheDisk) {
  budget_ = std::make_shared<MemoryBudget>(8 * 1024 * 1024);
  // 64 MiB of zeros in a few kilobytes, with no recorded size.
  const std::string bomb =
      testing::compress_streaming(std::string(64 * 1024 * 1024, '\0'));
  uint64_t most_written = 0;
  // The file is gone again by the end of the run, so its size is sampled at each change of the
  // disk and the largest value kept.
  fs_.on_change([&] {
    for (const auto& path : hidden_files()) {
      most_written = std::max<uint64_t>(most_written, fs_.bytes(path).size());
    }
  });
  Result<std::string> got = run(bomb, {4096}, kDecode);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().joined().find("exceed the memory budget of 8388608"),
            std::string::npos)
      << got.error().joined();
  EXPECT_LE(most_written, 8u * 1024 * 1024);
  EXPECT_TRUE(hidden_files().empty());
}

TEST_F(StreamDocumentTest, AFailingDiskStopsTheReadAndStaysWithTheFile) {
  const std::string body = testing::filing_text(100000);
  // The disk fills once the document's first 2000 bytes are written.
  fs_.fail_when(
      [](const testing::FileCall& call) {
        return call.op == testing::FileOp::kWrite && call.offset >= 2000;
      },
      ENOSPC);
  // run() would turn the file's failure into an error of its own, and here the two must be told
  // apart.
  std::shared_ptr<JobContext> c = context();
  auto stream = std::make_shared<testing::FakeBodyStream>(
      Buffer(body), std::vector<size_t>{1000}, std::nullopt);
  auto file = testing::run_task(stream_document(*c, stream,
                                                {.decompress = false,
                                                 .only_zstd = false,
                                                 .body_size = std::nullopt,
                                                 .url = "u"}));
  ASSERT_TRUE(file.ok()) << file.error().joined();
  ASSERT_FALSE((*file)->failure().ok());
  EXPECT_NE((*file)->failure().error().joined().find("writing \"out/.partial-"),
            std::string::npos)
      << (*file)->failure().error().joined();
  // The stream is left before its end once a write has failed, unlike a body that fails to decode,
  // which is read out.
  EXPECT_LT(stream->read(), body.size());
  // The partial file goes when its holder lets go of it, so it must be released before the
  // directory is checked.
  file->reset();
  EXPECT_TRUE(hidden_files().empty());
}

// Streams an archive as filing 2024-01-02 A's; each document's name and
// bytes, or the error.
class StreamSubmissionTest : public StreamDocumentTest {
 protected:
  Result<std::vector<std::pair<std::string, std::string>>> run_split(
      std::string archive, std::vector<size_t> sizes, bool decompress,
      std::optional<std::string> failure = {}) {
    std::shared_ptr<JobContext> c = context();
    c->decompress = decompress;
    body_ = std::make_shared<testing::FakeBodyStream>(
        Buffer(std::move(archive)), std::move(sizes), std::move(failure));
    auto items = testing::run_task(
        stream_submission(*c, body_, testing::job("2024-01-02", "A")));
    if (!items.ok()) return std::move(items).error();
    std::vector<std::pair<std::string, std::string>> out;
    for (const DownloadItem& item : *items) {
      EXPECT_TRUE(item.bytes.empty());
      out.emplace_back(item.name, fs_.bytes(item.file->path()));
    }
    return out;
  }
};

TEST_F(StreamSubmissionTest, SplitsAsTheArchiveArrives) {
  using testing::tar_member;
  const std::string big = testing::filing_text(600 * 1024);
  // Five members, four documents: the directory (type 5) gives none. The metadata is plain and
  // stays as it is, one.htm.zst loses its suffix, empty.txt.zst is a frame with no content and
  // gives an empty document, and two.txt is decoded although its name has no suffix.
  const std::string archive =
      tar_member("d/metadata.json", "{\"a\":1}") +
      tar_member("d/one.htm.zst", testing::compress(big)) +
      tar_member("d/dir/", "", '5') +
      tar_member("d/empty.txt.zst", testing::compress("")) +
      tar_member("d/two.txt", testing::compress("plain")) + testing::tar_end();
  // A tar archive is laid out in blocks of 512 bytes. A piece of 511 bytes stops one byte short of
  // a block's end, and 513 more end exactly on one, at 1024.
  for (const std::vector<size_t>& sizes :
       std::vector<std::vector<size_t>>{{1}, {511, 513}, {64 * 1024}}) {
    SCOPED_TRACE(sizes[0]);
    auto got = run_split(archive, sizes, true);
    ASSERT_TRUE(got.ok()) << got.error().joined();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"2024-01-02/A/metadata.json", "{\"a\":1}"},
        {"2024-01-02/A/one.htm", big},
        {"2024-01-02/A/empty.txt", ""},
        {"2024-01-02/A/two.txt", "plain"}};
    EXPECT_TRUE(*got == expected);
    EXPECT_LT(budget_->peak(), 3 * 1024 * 1024);
    EXPECT_EQ(budget_->used(), 0u);
  }
  auto kept = run_split(archive, {4096}, false);
  ASSERT_TRUE(kept.ok()) << kept.error().joined();
  ASSERT_EQ(kept->size(), 4u);
  EXPECT_EQ((*kept)[1].first, "2024-01-02/A/one.htm.zst");
  EXPECT_EQ((*kept)[1].second, testing::compress(big));
}

TEST_F(StreamSubmissionTest, FailsAsTheWholeArchiveFails) {
  using testing::tar_member;
  const std::string good = tar_member("a.txt", "fine");
  const std::string bad_member = tar_member("b.htm.zst", "not zstd");
  struct Case {
    const char* what;
    std::string archive;
    std::optional<std::string> read_failure;
    std::string error;
  };
  // The last member's 5000 bytes fill ten blocks, 5120 bytes with padding. Taking 1000 off the end
  // removes the 120 bytes of padding and 880 of the data.
  std::string cut = good + tar_member("c.txt", std::string(5000, 'c'));
  cut.resize(cut.size() - 1000);
  // The bad member comes after a good one, and the good one's document must not stay on the disk
  // either.
  const Case cases[] = {
      {"a member that does not decode", good + bad_member + testing::tar_end(),
       std::nullopt, "Unknown frame descriptor"},
      {"and the read failed", good + bad_member + testing::tar_end(),
       "connection lost", "connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = run_split(c.archive, {100}, true, c.read_failure);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().joined(), c.error);
    EXPECT_TRUE(hidden_files().empty());
  }
  // An archive cut short fails as the reader of a whole one says.
  Charge none;
  DecoderContexts decoders;
  // The error text is taken from the splitter that holds the whole archive and not written out
  // here, so the two ways of splitting have to agree on it.
  auto expected = extract_submission(testing::job("2024-01-02", "A"),
                                     Buffer(cut), false, none, decoders);
  ASSERT_FALSE(expected.ok());
  auto got = run_split(cut, {700}, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().joined(), expected.error().joined());
  EXPECT_TRUE(hidden_files().empty());
}

}  // namespace
}  // namespace ad
