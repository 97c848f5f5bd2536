// One job at a time, against scripted answers.

#include "filing/process_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "fake_http_client.h"
#include "fake_retrier.h"
#include "output/streamed_files.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::FakeAnswer;
using testing::zstd;

using testing::kDate;
// Both base URLs in run() are set to this, so url_of gives the address for either mode.
constexpr const char* kBase = "https://archive.test";

// The URL a road asks for `name` of the job's day.
std::string url_of(const std::string& name) {
  return std::string(kBase) + "/" + kDate + "/" + name;
}

// Checks `r` against one row: the single item `name` holding `bytes`, or
// the error `chain`.
void expect_outcome(const Result<std::vector<DownloadItem>>& r,
                    const std::string& name, const std::string& bytes,
                    const std::vector<std::string>& chain) {
  // A non-empty `chain` means failure is expected, and `name` and `bytes` are then ignored. The
  // ASSERTs return only from this helper, so the caller's loop carries on with its next row.
  if (!chain.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), chain);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().joined();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, name);
  EXPECT_EQ((*r)[0].bytes.view(), bytes);
}

// Serves canned objects from a fake client and runs one job per call of run(), which builds a new
// JobContext from the fixture's members. A test chooses streaming or retries by setting stream_ or
// retrier_ before that call. The client's request log and the fake file system last for the whole
// test, so their counts carry over from one run to the next.
class ProcessJobTest : public ::testing::Test {
 protected:
  ProcessJobTest() {
    put("A.sgml.zst", zstd("<SGML>one</SGML>"));
    put("PLAIN.sgml.zst", "not compressed");
    // Two bytes are too short for zstd's four-byte magic number, so SgmlRoad expects them back
    // unchanged even with decompression on.
    put("TINY.sgml.zst", "\x28\xB5");
    // Ten bytes of a real frame: decompressing them must fail, while a raw download returns them
    // as they are.
    put("CUT.sgml.zst", zstd(std::string(5000, 'x')).substr(0, 10));
    client_->answer("GET", url_of("MISSING.sgml.zst"),
                    {.status = 404, .body = Buffer("not found\n")});
    // A tar-like archive with a zstd member at [1000, 1000 + frame size).
    frame_ = zstd("range document");
    std::string archive(1000, 'h');
    archive += frame_;
    archive += std::string(1000, 't');
    client_->respond(
        "GET", url_of("T.tar"),
        in_pieces(testing::serve_object(Buffer(std::move(archive)))));
  }

  void put(const std::string& name, std::string bytes) {
    client_->respond(
        "GET", url_of(name),
        in_pieces(testing::serve_object(Buffer(std::move(bytes)))));
  }

  // Streamed bodies come in small, uneven pieces.
  static testing::FakeResponder in_pieces(testing::FakeResponder serve) {
    // The first piece of 3 bytes ends inside zstd's four-byte magic number, so a frame can't be
    // recognised from that piece alone. `serve` is captured by value because the returned
    // responder outlives this call.
    return [serve](const testing::FakeRequest& request) {
      FakeAnswer answer = serve(request);
      answer.chunks = {3, 5};
      return answer;
    };
  }

  // The documents of a complete job, or its error.
  Result<std::vector<DownloadItem>> run(Job job, Mode mode, bool decompress) {
    auto c = std::make_shared<JobContext>();
    c->client = client_;
    c->retrier = retrier_;
    c->budget = budget_;
    c->limiter = std::make_shared<Limiter>(2);
    // A raw pointer into the fixture, unlike the shared members around it, so the job must be
    // finished before the fixture goes away.
    c->pool = &pool_;
    c->endpoints.sgml_base_url = kBase;
    c->endpoints.tar_base_url = kBase;
    c->mode = mode;
    c->decompress = decompress;
    if (stream_) {
      // Bodies of more than 4 bytes are streamed to hidden files.
      c->streamed_files = files_;
      c->stream_above = 4;
    }
    JobOutcome outcome =
        testing::run_task(process_job(std::move(job), std::move(c)));
    if (const Error* error = outcome.error()) return *error;
    // A missing outcome becomes an ordinary error, so a test that expects documents or another
    // error fails on it with a readable message.
    if (outcome.is_missing()) return Error("missing");
    std::vector<DownloadItem> items = std::move(*outcome.documents());
    for (DownloadItem& item : items) {
      // An item must have a file exactly when the job's last request was streamed. Looking at the
      // last request also works after retries, since the final attempt is the one that gave the
      // document.
      EXPECT_EQ(item.file != nullptr, client_->requests().back().streamed);
      // Loads the hidden file into `bytes`, so callers compare streamed and buffered documents the
      // same way. `file` stays set, and the hidden file lives as long as the returned item.
      if (item.file) item.bytes = Buffer(fs_.bytes(item.file->path()));
    }
    return items;
  }

  // The hidden files of streamed documents now.
  size_t hidden_files() const {
    size_t n = 0;
    for (const auto& [path, bytes] : fs_.files()) {
      n += path.find("/.partial-") != std::string::npos;
    }
    return n;
  }

  // Whether run() lets bodies be streamed.
  bool stream_ = false;
  // Null unless a test sets it; only the test with cut streams does.
  std::shared_ptr<Retrier> retrier_;
  std::shared_ptr<MemoryBudget> budget_ =
      std::make_shared<MemoryBudget>(UINT64_MAX);
  testing::FakeFileSystem fs_{{"out"}};
  // Must stay declared after fs_, which its initializer uses: members are built in declaration
  // order.
  std::shared_ptr<StreamedFiles> files_ =
      std::make_shared<OutputStreamedFiles>("out", fs_);

  std::shared_ptr<testing::FakeHttpClient> client_ =
      std::make_shared<testing::FakeHttpClient>();
  std::string frame_;
  BlockingPool pool_{4};
};

TEST_F(ProcessJobTest, SgmlRoad) {
  struct Case {
    std::string accession;
    bool decompress;
    std::string name, bytes;
    std::vector<std::string> error;
  };
  const std::string d = kDate;
  const std::string missing = url_of("MISSING.sgml.zst");
  const Case cases[] = {
      {"A", true, d + "/A.sgml", "<SGML>one</SGML>", {}},
      {"A", false, d + "/A.sgml.zst", zstd("<SGML>one</SGML>"), {}},
      {"PLAIN", true, d + "/PLAIN.sgml", "not compressed", {}},
      {"TINY", true, d + "/TINY.sgml", "\x28\xB5", {}},
      {"CUT", true, "", "", {"incomplete frame"}},
      {"CUT",
       false,
       d + "/CUT.sgml.zst",
       zstd(std::string(5000, 'x')).substr(0, 10),
       {}},
      {"MISSING",
       true,
       "",
       "",
       {"unsuccessful response: " + missing,
        "HTTP client error 404 Not Found for " + missing}},
  };
  // Every row runs buffered and then streamed, and both must give the same document or error.
  for (const bool stream : {false, true}) {
    stream_ = stream;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.accession + (c.decompress ? " true" : " false") +
                   (stream ? " streamed" : ""));
      // The request log keeps growing over the rows, so the single GET is counted from here.
      const size_t before = client_->requests().size();
      auto r = run({kDate, c.accession, {}, {}, {}}, Mode::Sgml, c.decompress);
      expect_outcome(r, c.name, c.bytes, c.error);
      // One GET of the whole object, with no header.
      ASSERT_EQ(client_->requests().size(), before + 1);
      EXPECT_EQ(client_->requests().back().url,
                url_of(c.accession + ".sgml.zst"));
      EXPECT_TRUE(client_->requests().back().headers.empty());
    }
  }
}

TEST_F(ProcessJobTest, RangeRoad) {
  // The range is half-open: `end` is one past the frame's last byte, so the 't' padding stays out.
  const uint64_t start = 1000, end = 1000 + frame_.size();
  struct Case {
    std::optional<uint64_t> start, end;
    std::optional<std::string> filename;
    bool decompress;
    std::string name, bytes, error;
    bool requested;  // whether the archive was asked
  };
  const std::string p = std::string(kDate) + "/T/";
  // Only the last part of the filename is kept, and ".zst" follows the content: dropped after
  // decompression, added when the raw frame is kept, so "0001.htm" becomes "0001.htm.zst". Bytes
  // 0-10 are ten 'h's, an error here, whereas SgmlRoad lets plain content through. Missing fields
  // and the empty range 5-5 fail before any request, but "a/.." fails only after one.
  const Case cases[] = {
      {start, end, "a/b/0001.htm.zst", true, p + "0001.htm", "range document",
       "", true},
      {start, end, "a/b/0001.htm.zst", false, p + "0001.htm.zst", frame_, "",
       true},
      {start, end, "0001.htm", false, p + "0001.htm.zst", frame_, "", true},
      {0, 10, "x", true, "", "", "Unknown frame descriptor", true},
      {start, end, "a/..", false, "", "", "invalid archive filename: \"a/..\"",
       true},
      {{}, {}, {}, true, "", "", "range job is missing start", false},
      {start, {}, {}, true, "", "", "range job is missing end", false},
      {start, end, {}, true, "", "", "range job is missing filename", false},
      {5, 5, "x", true, "", "", "invalid byte range 5-5 for " + url_of("T.tar"),
       false},
  };
  for (const bool stream : {false, true}) {
    stream_ = stream;
    for (const auto& c : cases) {
      SCOPED_TRACE((stream ? "streamed " : "") + c.filename.value_or("(none)") +
                   " " + std::to_string(c.start.value_or(0)) + "-" +
                   std::to_string(c.end.value_or(0)));
      Job j{kDate, "T", c.start, c.end, c.filename};
      const size_t before = client_->requests().size();
      auto r = run(j, Mode::Range, c.decompress);
      EXPECT_EQ(client_->requests().size() > before, c.requested);
      expect_outcome(r, c.name, c.bytes,
                     c.error.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.error});
    }
  }
}

TEST_F(ProcessJobTest, BothRoadsStreamedWhenAllowed) {
  stream_ = true;
  for (Mode mode : {Mode::Sgml, Mode::Range}) {
    // The range and filename are filled in for both modes; an Sgml job must succeed with them
    // present.
    Job j{kDate, mode == Mode::Sgml ? "A" : "T", 1000, 1000 + frame_.size(),
          "f.zst"};
    auto r = run(j, mode, true);
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_TRUE(client_->requests().back().streamed);
    // run() would also accept a job where nothing was streamed, so the file is checked explicitly.
    EXPECT_NE((*r)[0].file, nullptr);
  }
}

// A streamed body cut short starts over from a new request: the document is
// whole, the cut attempt's hidden file is gone, and nothing stays charged.
TEST_F(ProcessJobTest, AStreamCutShortStartsOverFromNothing) {
  stream_ = true;
  std::vector<std::chrono::milliseconds> waits;
  retrier_ = testing::recording_retrier(3, waits);
  const std::string sgml = "<SGML>" + std::string(3000, 's') + "</SGML>";
  // Content-Range counts the last byte inclusively: a frame of n bytes ends at 999 + n, in an
  // archive of 1000 + n + 1000 bytes.
  const std::string range = "bytes 1000-" +
                            std::to_string(999 + frame_.size()) + "/" +
                            std::to_string(2000 + frame_.size());
  // Works on a copy, so the whole answer can still be served afterwards. Half the body arrives,
  // then an error marked transient, which lets the retrier try again.
  auto cut = [](FakeAnswer a) {
    a.body = a.body.slice(0, a.body.size() / 2);
    a.body_error = "transfer closed with bytes remaining to read";
    a.transient = true;
    return a;
  };
  const FakeAnswer whole_sgml{.body = Buffer(zstd(sgml)), .chunks = {7, 5}};
  const FakeAnswer whole_range{.status = 206,
                               .headers = {{"Content-Range", range}},
                               .body = Buffer(frame_),
                               .chunks = {3}};
  client_->respond(
      "GET", url_of("R.sgml.zst"),
      testing::in_turn({cut(whole_sgml), cut(whole_sgml), whole_sgml}));
  client_->respond("GET", url_of("T.tar"),
                   testing::in_turn({cut(whole_range), whole_range}));
  struct Case {
    Job job;
    Mode mode;
    std::string name;
    std::string bytes;
    size_t waits;
  };
  // `waits` is never cleared, so the expected counts add up: two cuts for R give 2, and one more
  // for T gives 3.
  const Case cases[] = {
      {{kDate, "R", {}, {}, {}}, Mode::Sgml, "2024-01-02/R.sgml", sgml, 2},
      {{kDate, "T", 1000, 1000 + frame_.size(), "f.zst"},
       Mode::Range,
       "2024-01-02/T/f",
       "range document",
       3},
  };
  for (const Case& c : cases) {
    auto r = run(c.job, c.mode, true);
    expect_outcome(r, c.name, c.bytes, {});
    EXPECT_EQ(waits.size(), c.waits);
    // Checked while `r` still holds the document, so a finished streamed document must not keep
    // any budget either.
    EXPECT_EQ(budget_->used(), 0u);
    // The one hidden file left is the document's; the cut ones are gone.
    EXPECT_EQ(hidden_files(), 1u);
    // Overwriting the result destroys its items and with them the hidden file, so the next row
    // starts from zero.
    r = Error("dropped");
    EXPECT_EQ(hidden_files(), 0u);
  }
}

TEST_F(ProcessJobTest, RangeHeaderCoversStartToEndMinusOne) {
  auto r = run({kDate, "T", 1000, 1500, "f"}, Mode::Range, false);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  // 1500 - 1000 = 500 bytes: the frame and some of the padding after it, returned raw because
  // decompression is off.
  EXPECT_EQ((*r)[0].bytes.size(), 500u);
  // HTTP byte ranges include their last byte, so the exclusive end 1500 is sent as 1499.
  EXPECT_EQ(client_->requests().back().header("range"), "bytes=1000-1499");
}

TEST_F(ProcessJobTest, DateEndingInSlashGivesNoDoubledSlash) {
  // The URL keeps the doubled "/" (a file server maps it to the same
  // object); the document's name does not.
  put("/A.sgml.zst", "x");
  auto r = run({"2024-01-02/", "A", {}, {}, {}}, Mode::Sgml, false);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ((*r)[0].name, "2024-01-02/A.sgml.zst");
  // The date's own slash plus the joining one gives "2024-01-02//A.sgml.zst", the same path url_of
  // builds from a name that starts with a slash.
  EXPECT_EQ(client_->requests().back().url, url_of("/A.sgml.zst"));
}

}  // namespace
}  // namespace ad
