// Hostile input through the built binary: manifest values, archive members
// and XBRL answers meant to escape the output directory, to crash the
// program or to exhaust it. Each run ends with its exact event or report,
// exits with 0 or 1 (never a signal), and writes nothing outside OUTPUT_DIR.
// The readers' own tables hold the finer cases (manifest_test.cc,
// tar_reader_test.cc, submission_road_test.cc, json_document_test.cc).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app_fixture.h"
#include "xbrl_service.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

using testing::kApiKey;

using testing::job_record;

std::string complete(const std::string& path) {
  return testing::complete_event({path});
}

std::string error_event(const std::string& accession, const std::string& chain,
                        const std::string& date = kDate) {
  return "{\"message\":\"filing_date=" + date + " accession=" + accession +
         ": " + chain + "\",\"type\":\"error\"}\n";
}

// `text` as it stands inside a JSON string of an event.
std::string in_json(const std::string& text) {
  // Escapes quotes and backslashes and passes other characters through, so text with control
  // characters is not fit for it. The two characters "\0" in an expected message come out as
  // "\\0".
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

using testing::report;

// A tar archive written by Python's tarfile in the GNU format: `members`
// as (name, bytes); a member whose bytes are empty and whose name starts
// with "!size=N!" gets a header claiming N bytes and no data.
std::string python_tar(
    const std::vector<std::pair<std::string, std::string>>& members) {
  // The arguments after the output path are pairs of name and hex bytes. Setting TarInfo.name
  // directly keeps a leading '/' or ".." in the header. Data is padded with zeros to a multiple of
  // 512, so 600 bytes get 424 more. A member whose claimed size differs from its data ends the
  // loop by `break`, which skips the `else` branch: the archive then stops right after that
  // header, without the two closing zero blocks.
  const std::string script = R"(
import io, sys, tarfile
out = open(sys.argv[1], "wb")
args = sys.argv[2:]
for name, hexdata in zip(args[0::2], args[1::2]):
    data = bytes.fromhex(hexdata)
    info = tarfile.TarInfo(name)
    info.size = len(data)
    if name.startswith("!size="):
        size, _, info.name = name[len("!size="):].partition("!")
        info.size = int(size)
    out.write(info.tobuf(format=tarfile.GNU_FORMAT))
    out.write(data + b"\0" * (-len(data) % 512))
    if info.size != len(data):
        break
else:
    out.write(b"\0" * 1024)
)";
  testing::TempDir dir;
  std::vector<std::string> argv = {"python3", "-c", script, dir / "out.tar"};
  for (const auto& [name, bytes] : members) {
    argv.push_back(name);
    // Member bytes travel as hex because a process argument cannot hold a NUL. Each byte gives two
    // digits, high half first, so 0x28 becomes "28"; the loop variable is unsigned so that bytes
    // above 127 do not give a negative index.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    argv.push_back(hex);
  }
  auto r = testing::run_process(argv);
  // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that returns a string.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return testing::read_file(dir / "out.tar");
}

// Keeps "out", "sentinel" and "work" as siblings in one temporary tree. A name that climbs out of
// the output directory, such as "2024-01-02/../../sentinel/x.sgml", would land beside
// "sentinel/keep", where a listing of the whole tree shows it.
class AppHostileInputTest : public testing::ArchiveFixture {
 protected:
  AppHostileInputTest() {
    std::filesystem::create_directories(tree_ / "work");
    std::filesystem::create_directories(tree_ / "sentinel");
    testing::write_file(tree_ / "sentinel/keep", "untouched");
  }

  // The constructor does not create this directory, and the tests remove it before each run, so
  // the program starts without an output directory.
  std::string out() const { return tree_ / "out"; }
  std::string sentinel() const { return tree_ / "sentinel"; }

  // An empty `endpoint` leaves the XBRL variable out of the environment altogether, instead of
  // setting it to an empty value; the cases of the other modes run that way.
  std::vector<std::string> env(const std::string& endpoint) const {
    std::vector<std::string> e = archive_env();
    e.push_back(std::string("VELMARIK_API_KEY=") + kApiKey);
    if (!endpoint.empty()) e.push_back("VELMARIK_XBRL_ENDPOINT=" + endpoint);
    return e;
  }

  // The service scripted to answer 200 with the file at `path`.
  std::string endpoint_with_body_file(const std::string& path) const {
    // The body parameter is added to the query that xbrl_service_url() has begun, so the path is
    // percent-encoded to keep its characters from being read as query syntax. Naming a file keeps
    // a 32 MiB answer out of the URL.
    return testing::xbrl_service_url(*service_, 200, "") +
           "&body_file=" + testing::percent_encode(path);
  }

  testing::TempDir tree_;
  std::shared_ptr<testing::XbrlService> service_ =
      testing::start_xbrl_service();
};

// Serves the objects once, then runs the program for each row of a table, with a fresh manifest
// and an emptied output directory. Exit status, both output streams and the list of files in the
// surrounding tree are compared exactly, so a change in the wording of a message fails a row.
TEST_F(AppHostileInputTest, NothingEscapesAndEveryRunEndsWithItsMessage) {
  const std::string d = out() + "/" + kDate + "/";
  const std::string batch = out() + "/batch_000001.tar";
  auto url = [&](const std::string& path) { return server_.url("/" + path); };

  // Manifest values.
  serve("A1.sgml.zst", zstd("<SGML>A1</SGML>"));
  serve(std::string(kDate) + "/sub/A1.sgml.zst", zstd("<SGML>sub</SGML>"));
  // This object and the "A1.sgml.zst" at the archive root lie where the climbing URLs lead once
  // their dot segments are resolved: "/2024-01-02/../../sentinel/x.sgml.zst" is
  // "/sentinel/x.sgml.zst". With the object there to fetch, the expected error is about the write
  // and not about a missing file.
  serve("sentinel/x.sgml.zst", zstd("<SGML>x</SGML>"));
  const std::string absolute_date = sentinel() + "/abs";
  // Dropping the leading '/' puts the object below the archive root, at the path that the absolute
  // date forms in a URL, and not into the real sentinel directory.
  serve(absolute_date.substr(1) + "/A1.sgml.zst", zstd("<SGML>abs</SGML>"));
  const std::string range_doc = zstd("<html>range</html>");
  // The 1000 extra bytes make the file longer than the document, so a read past the range would
  // pick up bytes that are not part of the compressed document. They also give the size in the
  // Content-Range that "the largest end" expects: the document's size plus 1000, with the last
  // byte at plus 999.
  serve(std::string(kDate) + "/R1.tar", range_doc + std::string(1000, 't'));
  // `end` is exclusive: the last byte asked for is end - 1, as the case with end
  // 18446744073709551615 shows by expecting a range up to 18446744073709551614.
  const std::string range_end =
      ",\"start\":0,\"end\":" + std::to_string(range_doc.size());
  const std::string long_pad(8 << 20, 'p');
  const std::string long_accession(1 << 20, 'L');
  // Kept apart from the brackets because its length fixes the expected error column. The record
  // itself is level 1, so the 127th '[' opens level 128, at column nesting_prefix.size() + 127.
  const std::string nesting_prefix = std::string("{\"filingDate\":\"") + kDate +
                                     "\",\"accession\":\"A1\"," + "\"deep\":";
  // The record is the first level; the 128th is one too many.
  const std::string deep = nesting_prefix + std::string(100000, '[') +
                           std::string(100000, ']') + "}\n";

  // Archive members.
  const std::string escaping = python_tar({
      {absolute_date + "/member", zstd("absolute")},
      {"../../sentinel/climb", zstd("climb")},
      {"a/../../../sentinel/inner", zstd("inner")},
      {"ok.txt", zstd("ok")},
  });
  // The case for this archive expects the members stored under "S1" by their last component alone:
  // "../../sentinel/climb" becomes "S1/climb", and the absolute name becomes "S1/member".
  serve(std::string(kDate) + "/S1.tar", escaping);
  // With its 300 bytes the name fails in two ways, by the run's cap: as a loose file it breaks the
  // limit of 255 bytes for a name component, and in a batch it is too long to be set as an entry's
  // path. Both rows use this one archive.
  const std::string long_name(300, 'n');
  serve(std::string(kDate) + "/S2.tar",
        python_tar({{"dir/" + long_name, zstd("long")}}));
  // The second header claims 1 GiB and the file ends there. The first member takes a 512-byte
  // header and one 512-byte data block, the second header another 512, hence the expected offset
  // 1536.
  serve(std::string(kDate) + "/S3.tar",
        python_tar({{"ok.txt", zstd("ok")}, {"!size=1073741824!big.txt", ""}}));
  // The claimed size is the largest signed 64-bit value, so adding an offset to it or rounding it
  // up to a full block leaves that range. With a single header in the file, the expected offset is
  // 512.
  serve(std::string(kDate) + "/S4.tar",
        python_tar({{"!size=9223372036854775807!huge.txt", ""}}));

  // XBRL answers and objects.
  const std::string facts = url("facts.json.zst");
  serve("facts.json.zst", zstd("{\"facts\":[1,2]}"));
  // Valid JSON of 32 MiB plus one byte: "[0" and each ",0" add two bytes until the size is
  // reached, then the bracket closes it. Being so repetitive, it compresses to a small object that
  // grows large when it is unpacked.
  std::string big_facts = "[0";
  while (big_facts.size() < (32u << 20)) big_facts += ",0";
  big_facts += "]";
  serve("big.json.zst", zstd(big_facts));
  // There is no enclosing object here, so the first '[' is level 1 and the 128th, at column 128,
  // is the one refused.
  serve("deep.json.zst", zstd(std::string(200, '[') + std::string(200, ']')));
  // Stops inside the open string of the link. Whoever appends the URL must also close the string,
  // the "data" object and the answer, as link_to() does with "\"}}".
  const std::string answer_head =
      "{\"success\":true,\"data\":{\"download_url\":\"";
  testing::write_file(tree_ / "work/huge-answer.json",
                      answer_head + facts + "\"},\"pad\":\"" +
                          std::string(32 << 20, 'x') + "\"}");
  // The link comes first and is valid, so the depth of the later member is what makes the answer
  // fail. find('[') counts the characters before the first bracket, and adding 127 gives the
  // one-based column of the bracket that opens level 128, the answer object being level 1.
  const std::string deep_answer = answer_head + facts +
                                  "\"},\"deep\":" + std::string(200, '[') +
                                  std::string(200, ']') + "}";
  // The service's answer is sound here, so an error in these cases comes from the object behind
  // the link.
  auto link_to = [&](const std::string& object) {
    return testing::xbrl_service_url(*service_, 200,
                                     answer_head + object + "\"}}");
  };

  // One run of the program. `cap` is its last argument: "none" stores loose files, while a number
  // sends documents into batch archives. `written` holds paths relative to the output directory,
  // whereas `events` holds full ones. In the rows below a failed filing still exits with 0 in the
  // sgml, range and submission modes but with 1 in xbrl mode; a manifest line that cannot be
  // parsed exits with 1 and prints no event.
  struct Case {
    std::string name;
    std::string mode;
    std::string manifest;
    std::string cap;
    std::string endpoint;  // xbrl mode: the download-link service
    int status;
    std::string events;                // standard output, exactly
    std::string err;                   // standard error, exactly
    std::vector<std::string> written;  // files under OUTPUT_DIR
  };
  // A refused name fails its filing alone: an error event, nothing stored.
  const Case cases[] = {
      {"'..' as the filing date",
       "sgml",
       "{\"filingDate\":\"..\",\"accession\":\"A1\"}\n",
       "none",
       "",
       0,
       error_event("A1",
                   in_json("refusing to write \"../A1.sgml\" outside the "
                           "output directory"),
                   ".."),
       "",
       {}},
      {"'..' as the filing date",
       "sgml",
       "{\"filingDate\":\"..\",\"accession\":\"A1\"}\n",
       "0",
       "",
       0,
       error_event("A1",
                   "paths in archives must not have `..` when setting path "
                   "for ",
                   ".."),
       "",
       {}},
      {"absolute filing date",
       "sgml",
       "{\"filingDate\":\"" + absolute_date + "\",\"accession\":\"A1\"}\n",
       "none",
       "",
       0,
       error_event("A1",
                   in_json("refusing to write \"" + absolute_date +
                           "/A1.sgml\" outside the output directory"),
                   absolute_date),
       "",
       {}},
      {"accession climbing into a sibling",
       "sgml",
       job_record("../../sentinel/x"),
       "none",
       "",
       0,
       error_event("../../sentinel/x",
                   in_json("refusing to write "
                           "\"2024-01-02/../../sentinel/x.sgml\" outside the "
                           "output directory")),
       "",
       {}},
      {"'/' inside the accession",
       "sgml",
       job_record("sub/A1"),
       "none",
       "",
       0,
       complete(d + "sub/A1.sgml"),
       "",
       {"2024-01-02/sub/A1.sgml"}},
      {"NUL escape in the accession",
       "sgml",
       job_record("A1\\u0000x"),
       "none",
       "",
       0,
       error_event("A1\\u0000x",
                   "request failed: " + url("2024-01-02/A1\\u0000x.sgml.zst") +
                       ": Malformed input to a URL function"),
       "",
       {}},
      {"NUL escape in the file name",
       "range",
       job_record("R1", range_end + ",\"filename\":\"a\\u0000b.zst\""),
       "none",
       "",
       0,
       error_event("R1", in_json("refusing to write \"2024-01-02/R1/a\\0b\": "
                                 "the name contains a NUL byte")),
       "",
       {}},
      {"file name climbing into a sibling",
       "range",
       job_record("R1", range_end + ",\"filename\":\"../../sentinel/y.zst\""),
       "none",
       "",
       0,
       complete(d + "R1/y"),
       "",
       {"2024-01-02/R1/y"}},
      {"a manifest line of 8 MB",
       "sgml",
       job_record("sub/A1", ",\"pad\":\"" + long_pad + "\""),
       "none",
       "",
       0,
       complete(d + "sub/A1.sgml"),
       "",
       {"2024-01-02/sub/A1.sgml"}},
      {"an accession of 1 MB",
       "sgml",
       job_record(long_accession),
       "none",
       "",
       0,
       // libcurl builds no request head over 1 MiB, in its own words.
       error_event(long_accession, "request failed: " +
                                       url(std::string(kDate) + "/" +
                                           long_accession + ".sgml.zst") +
                                       ": Out of memory"),
       "",
       {}},
      {"nesting 100000 deep",
       "sgml",
       deep,
       "none",
       "",
       1,
       "",
       "Error: invalid manifest record on line 1\n\nCaused by:\n    "
       "recursion limit exceeded at line 1 column " +
           std::to_string(nesting_prefix.size() + 127) + "\n",
       {}},
      {"a start beyond 64 bits",
       "range",
       job_record("R1", ",\"start\":18446744073709551616,\"end\":1"),
       "none",
       "",
       1,
       "",
       "Error: invalid manifest record on line 1\n\nCaused by:\n    invalid "
       "type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 72\n",
       {}},
      {"the largest end",
       "range",
       job_record("R1",
                  ",\"start\":0,\"end\":18446744073709551615,"
                  "\"filename\":\"f.zst\""),
       "none",
       "",
       0,
       error_event("R1", "unexpected Content-Range \\\"bytes 0-" +
                             std::to_string(range_doc.size() + 999) + "/" +
                             std::to_string(range_doc.size() + 1000) +
                             "\\\"; expected \\\"bytes "
                             "0-18446744073709551614/\\\": " +
                             url(std::string(kDate) + "/R1.tar")),
       "",
       {}},
      {"members named outside the output directory",
       "submission",
       job_record("S1"),
       "none",
       "",
       0,
       "{\"paths\":[\"" + d + "S1/member\",\"" + d + "S1/climb\",\"" + d +
           "S1/inner\",\"" + d + "S1/ok.txt\"],\"type\":\"complete\"}\n",
       "",
       {"2024-01-02/S1/climb", "2024-01-02/S1/inner", "2024-01-02/S1/member",
        "2024-01-02/S1/ok.txt"}},
      {"a member name too long for a file",
       "submission",
       job_record("S2"),
       "none",
       "",
       0,
       error_event("S2",
                   in_json("refusing to write \"2024-01-02/S2/" + long_name +
                           "\": a name component is longer than 255 "
                           "bytes")),
       "",
       {}},
      {"a member name too long for a batch",
       "submission",
       job_record("S2"),
       "0",
       "",
       0,
       error_event("S2",
                   "provided value is too long when setting path for "
                   "2024-01-02/S2/"),
       "",
       {}},
      {"a member larger than the archive",
       "submission",
       job_record("S3"),
       "none",
       "",
       0,
       error_event("S3", "archive member cut short at offset 1536"),
       "",
       {}},
      {"a member size of 2^63 - 1",
       "submission",
       job_record("S4"),
       "none",
       "",
       0,
       error_event("S4", "archive member cut short at offset 512"),
       "",
       {}},
      {"a link answer nested 200 deep",
       "xbrl",
       job_record("X1"),
       "none",
       testing::xbrl_service_url(*service_, 200, deep_answer),
       1,
       error_event("X1",
                   "error decoding response body: recursion limit exceeded "
                   "at line 1 column " +
                       std::to_string(deep_answer.find('[') + 127)),
       report("one or more XBRL downloads failed"),
       {}},
      {"a link answer of 32 MB",
       "xbrl",
       job_record("X1"),
       "none",
       endpoint_with_body_file(tree_ / "work/huge-answer.json"),
       0,
       complete(d + "X1.json"),
       "",
       {"2024-01-02/X1.json"}},
      {"an XBRL object nested 200 deep",
       "xbrl",
       job_record("X1"),
       "none",
       link_to(url("deep.json.zst")),
       1,
       error_event("X1",
                   "invalid XBRL fact JSON: recursion limit exceeded at line "
                   "1 column 128"),
       report("one or more XBRL downloads failed"),
       {}},
      {"an XBRL object of 32 MB",
       "xbrl",
       job_record("X1"),
       "none",
       link_to(url("big.json.zst")),
       0,
       complete(d + "X1.json"),
       "",
       {"2024-01-02/X1.json"}},
  };
  // The files that the test itself puts in the tree. They are there in every case, whatever the
  // program writes, so each expected listing starts from them.
  const std::vector<std::string> around = {"sentinel/keep", "work/jobs.jsonl",
                                           "work/huge-answer.json"};
  for (const Case& c : cases) {
    // The cap is part of the trace because two rows share the name "'..' as the filing date" and
    // differ only in it and in the error expected.
    SCOPED_TRACE(c.name + ", TAR_MAX_BYTES " + c.cap);
    // Without this, files stored by an earlier row would still be listed and the exact comparison
    // below would fail. A directory that does not exist yet is no error here.
    std::filesystem::remove_all(out());
    testing::write_file(tree_ / "work/jobs.jsonl", c.manifest);
    auto r = testing::run_downloader(
        {c.mode, tree_ / "work/jobs.jsonl", out(), "2", "2", "true", c.cap},
        env(c.endpoint));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.events);
    EXPECT_EQ(r.err, c.err);
    // Nothing but OUTPUT_DIR changed in the tree that holds it.
    std::vector<std::string> expected = around;
    for (const std::string& name : c.written) expected.push_back("out/" + name);
    // The comparison is sensitive to order, and the list is put together out of order: "out/..."
    // is appended last but sorts before "sentinel/keep", and "work/huge-answer.json" sorts before
    // "work/jobs.jsonl".
    std::sort(expected.begin(), expected.end());
    // Listing the whole tree, not just the output directory, catches a file that lands beside it,
    // and also a lock or partial file left behind inside it.
    EXPECT_EQ(testing::files_under(tree_.path()), expected);
    // The listing compares names alone, so an overwritten sentinel file would pass it; its content
    // is checked separately.
    EXPECT_EQ(testing::read_file(tree_ / "sentinel/keep"), "untouched");
  }
}

TEST_F(AppHostileInputTest, RefusedNameFailsItsFilingAlone) {
  // S1 holds a member ".zst", stored decompressed as "2024-01-02/S1/" (no
  // file name); S2 one whose name has 300 bytes; OK is a good filing after
  // them. One job at a time, so the events come in manifest order.
  const std::string long_name(300, 'n');
  // A good member precedes the refused one in this archive and the next, so part of the filing has
  // been read when the refusal comes. The checks at the end of the loop show that no such part
  // stays in the output.
  serve(std::string(kDate) + "/S1.tar",
        python_tar({{"ok.txt.zst", zstd("S1 ok")}, {".zst", zstd("dir")}}));
  serve(std::string(kDate) + "/S2.tar",
        python_tar({{"ok.txt.zst", zstd("S2 ok")}, {long_name, zstd("long")}}));
  serve(std::string(kDate) + "/OK.tar",
        python_tar(
            {{"a.txt.zst", zstd("first")}, {"b.txt.zst", zstd("second")}}));
  testing::write_file(tree_ / "work/jobs.jsonl",
                      job_record("S1") + job_record("S2") + job_record("OK"));
  // Defined outside the loop because the same message is expected for loose files and for batches,
  // unlike the one for the name that is too long.
  const std::string no_file_name = error_event(
      "S1",
      in_json(
          "refusing to write \"2024-01-02/S1/\": the name has no file name"));
  // The second cap, 10 MiB, is far above the few bytes stored here, so the good filing fits into a
  // single batch.
  for (const std::string cap : {"none", "10485760"}) {
    SCOPED_TRACE("TAR_MAX_BYTES " + cap);
    const bool tar = cap != "none";
    std::filesystem::remove_all(out());
    auto r = testing::run_downloader(
        {"submission", tree_ / "work/jobs.jsonl", out(), "1", "1", "true", cap},
        env(""));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string d = out() + "/" + kDate + "/OK/";
    const std::string batch = out() + "/batch_000001.tar";
    const std::string too_long =
        tar ? "provided value is too long when setting path for 2024-01-02/S2/"
            : in_json("refusing to write \"2024-01-02/S2/" + long_name +
                      "\": a name component is longer than 255 bytes");
    // A batch run names the archive once for each stored document, so the two documents of "OK"
    // give the same path twice.
    const std::string complete_ok =
        tar ? "{\"paths\":[\"" + batch + "\",\"" + batch +
                  "\"],\"type\":\"complete\"}\n"
            : "{\"paths\":[\"" + d + "a.txt\",\"" + d +
                  "b.txt\"],\"type\":\"complete\"}\n";
    // Joined in manifest order, which also shows that the two failures do not stop the filing
    // after them.
    EXPECT_EQ(r.out, no_file_name + error_event("S2", too_long) + complete_ok);
    if (!tar) {
      // The listing has no "S1/ok.txt" or "S2/ok.txt": the good members of the refused filings are
      // not kept either.
      EXPECT_EQ(testing::files_under(out()),
                (std::vector<std::string>{"2024-01-02/OK/a.txt",
                                          "2024-01-02/OK/b.txt"}));
      continue;
    }
    EXPECT_EQ(testing::files_under(out()),
              std::vector<std::string>{"batch_000001.tar"});
    // GNU tar reads the batch as an independent program. A damaged archive would show in its exit
    // status or as a message on standard error, so both are checked.
    auto listing = testing::run_process({"tar", "-tf", batch});
    EXPECT_EQ(listing.exit_status, 0) << listing.err;
    EXPECT_EQ(listing.err, "");
    // This comparison covers the order of the entries and would show a repeated one, which the map
    // below cannot; the map in turn checks the contents.
    EXPECT_EQ(listing.out, "2024-01-02/OK/a.txt\n2024-01-02/OK/b.txt\n");
    EXPECT_EQ(testing::tar_members(batch),
              (std::map<std::string, std::string>{
                  {"2024-01-02/OK/a.txt", "first"},
                  {"2024-01-02/OK/b.txt", "second"}}));
  }
}

}  // namespace
}  // namespace ad
