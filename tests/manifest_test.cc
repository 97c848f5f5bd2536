/*
 * Checks how read_jobs turns a file of one JSON record per line into Job values, and which errors
 * it gives when it cannot. Most tests are tables: a loop writes each entry to a temporary file,
 * reads it back, and compares either the jobs or the whole error chain. Record faults give a chain
 * of two messages, the outer one naming the line in the file and the inner one the position within
 * that record. Bad encoding and system errors come through as a single message. The expected texts
 * are exact, so rewording a message or counting columns differently breaks these tests.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace ad {
namespace {

using ::ad::testing::TempDir;
using ::ad::testing::write_file;

using testing::job;

// Starts from job(), which takes the two required fields, and fills in the three optional ones.
Job range_job(std::string date, std::string accession, uint64_t start,
              uint64_t end, std::string filename) {
  Job j = job(std::move(date), std::move(accession));
  j.start = start;
  j.end = end;
  j.filename = std::move(filename);
  return j;
}

// Reads `content` as a manifest file.
Result<std::vector<Job>> read_manifest(const std::string& content) {
  // The directory is local to this call, so the returned jobs must not depend on the file still
  // being there.
  TempDir dir;
  write_file(dir / "manifest.jsonl", content);
  return read_jobs(dir / "manifest.jsonl");
}

// The record's own object adds a level to this depth: 126 arrays under a key make 127 levels,
// which is still accepted.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ManifestRecordTest, ReadsGoodRecords) {
  struct Case {
    std::string line;
    Job want;
  };
  // The largest end value is 2^64 - 1, the top of the unsigned 64-bit range. The array form takes
  // its five values by position: filingDate, accession, start, end, filename.
  const Case cases[] = {
      {R"({"filingDate":"2024-01-02","accession":"0000000000-24-000001"})",
       job("2024-01-02", "0000000000-24-000001")},
      {R"({"filingDate":"d","accession":"a","start":0,)"
       R"("end":18446744073709551615,"filename":"doc 1.htm"})",
       range_job("d", "a", 0, 18446744073709551615u, "doc 1.htm")},
      // Optional fields given as null read as absent.
      {R"({"filingDate":"d","accession":"a","start":null,"end":null,)"
       R"("filename":null})",
       job("d", "a")},
      // Unknown keys are skipped whatever their value, as long as it is
      // well-formed, numbers beyond any range included.
      {R"({"cik":320193,"filingDate":"d","extra":{"a":[1,-2.5e3,{"b":null}],)"
       R"("c":"\u00e9\"","d":true},"accession":"a","big":1e400,"e":[]})",
       job("d", "a")},
      {R"({"filingDate":"d","accession":"a","x":)" + nested(126) + "}",
       job("d", "a")},
      // Keys match after unescaping; any order.
      {R"({"accession":"a","st\u0061rt":5,"filingDate":"d"})",
       [] {
         // Sets start alone, which range_job cannot do, to show that the escaped key reached that
         // field and left the others absent.
         Job j = job("d", "a");
         j.start = 5;
         return j;
       }()},
      {R"({"filingDate":"q\"b\\s\/\b\f\n\r\t","accession":"\u00e9\ud83d\ude00"})",
       job("q\"b\\s/\b\f\n\r\t", "\u00e9\U0001F600")},
      {"{\"filingDate\":\"\xe6\x97\xa5\",\"accession\":\"a\"}",
       job("\xe6\x97\xa5", "a")},
      {" \t{ \"filingDate\" : \"d\" ,\"accession\":\"a\" } \r\t ",
       job("d", "a")},
      {R"(["d","a",1,2,"f"])", range_job("d", "a", 1, 2, "f")},
      {R"([ "d" , "a" , null , null , null ])", job("d", "a")},
  };
  for (const auto& c : cases) {
    auto jobs = read_manifest(c.line + "\n");
    ASSERT_TRUE(jobs.ok()) << c.line << "\n" << jobs.error().joined();
    // Must stop the test on a wrong count, since the next line indexes the first job.
    ASSERT_EQ(jobs->size(), 1u) << c.line;
    EXPECT_EQ((*jobs)[0], c.want) << c.line;
  }
}

struct BadCase {
  // Without its line end; expect_refused adds the LF.
  std::string line;
  std::string cause;  // the reader's message, with its position
};

void expect_refused(const BadCase& c) {
  auto jobs = read_manifest(c.line + "\n");
  ASSERT_FALSE(jobs.ok()) << c.line;
  EXPECT_EQ(
      jobs.error().chain(),
      (std::vector<std::string>{"invalid manifest record on line 1", c.cause}))
      << c.line;
}

// The column tells how far the reader had got. A missing field is noticed at the closing brace, so
// {"accession":"a"} gives 17, its length, and when both required fields are absent filingDate is
// named first. A repeated key is refused before its value is read: column 51 is the closing quote
// of the second "start", and 31 is the space after the second "filingDate".
TEST(ManifestRecordTest, RefusesWrongShapes) {
  const BadCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{\"filingDate\":\"d\",\"accession\":\"a\"}",
       "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {R"({"filingDate":"d","accession":"a"} x)",
       "trailing characters at line 1 column 36"},
      {R"({"filingDate":"d","accession":"a"}{})",
       "trailing characters at line 1 column 35"},
      {"5",
       "invalid type: integer `5`, expected struct Job at line 1 column 1"},
      {R"("abc")",
       R"(invalid type: string "abc", expected struct Job at line 1 column 5)"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {"false",
       "invalid type: boolean `false`, expected struct Job at line 1 column 5"},
      {R"({"accession":"a"})",
       "missing field `filingDate` at line 1 column 17"},
      {R"({"filingDate":"d"})",
       "missing field `accession` at line 1 column 18"},
      {"{}", "missing field `filingDate` at line 1 column 2"},
      // Keys are case-sensitive.
      {R"({"filingdate":"d","accession":"a"})",
       "missing field `filingDate` at line 1 column 34"},
      {R"({"filingDate":"d","accession":"a","start":1,"start":2})",
       "duplicate field `start` at line 1 column 51"},
      {R"({"filingDate":"d","filingDate" :"e"})",
       "duplicate field `filingDate` at line 1 column 31"},
      // Array form.
      {R"(["d","a"])",
       "invalid length 2, expected struct Job with 5 elements at line 1 "
       "column 9"},
      {"[]",
       "invalid length 0, expected struct Job with 5 elements at line 1 "
       "column 2"},
      {R"(["d","a",null,null,null,"x"])",
       "trailing characters at line 1 column 25"},
      {R"(["d","a",null,null,null,7])",
       "trailing characters at line 1 column 25"},
      {R"(["d","a",null,null,null,{)",
       "trailing characters at line 1 column 25"},
      // A sixth element is refused before it is read, even a number whose
      // exponent is past what the parser can hold.
      {R"(["d","a",null,null,null,1e99999999999])",
       "trailing characters at line 1 column 25"},
      {R"(["d","a",null,null,null,])", "trailing comma at line 1 column 25"},
      {R"([null,"a",null,null,null])",
       "invalid type: null, expected a string at line 1 column 5"},
      {R"(["d","a","1",null,null])",
       R"(invalid type: string "1", expected u64 at line 1 column 12)"},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(ManifestRecordTest, RefusesWrongFieldTypes) {
  // 34 bytes long, so a value after "start": begins at column 43, and 1.0 ends at column 45, the
  // one reported.
  const std::string head = R"({"filingDate":"d","accession":"a",)";
  // Scalars are reported at their last byte, but an array or object at the byte before it opens,
  // as with [1] at column 45. A negative integer is an invalid value, while -0 and 2^64, one past
  // the largest u64, are read as floating point and so are an invalid type. Floats are printed
  // from the parsed value, not the source text: 1e2 becomes 100.0, 1e15 is written out in digits
  // and 1e16 keeps its exponent. 1e400 fails here although an unknown key may hold it.
  const BadCase cases[] = {
      {head + R"("start":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 45"},
      {head + R"("start":"100"})",
       R"(invalid type: string "100", expected u64 at line 1 column 47)"},
      {head + R"("start":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {head + R"("end":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 "
       "column 60"},
      {head + R"("start":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 44"},
      {head + R"("start":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at "
       "line 1 column 62"},
      {head + R"("start":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column "
       "45"},
      {head + R"("start":1e15})",
       "invalid type: floating point `1000000000000000.0`, expected u64 at "
       "line 1 column 46"},
      {head + R"("start":1e16})",
       "invalid type: floating point `1e16`, expected u64 at line 1 column 46"},
      {head + R"("start":1.5e-7})",
       "invalid type: floating point `1.5e-7`, expected u64 at line 1 column "
       "48"},
      {head + R"("start":0.00012})",
       "invalid type: floating point `0.00012`, expected u64 at line 1 column "
       "49"},
      {head + R"("start":123.456})",
       "invalid type: floating point `123.456`, expected u64 at line 1 column "
       "49"},
      {head + R"("start":1e400})", "number out of range at line 1 column 47"},
      {head + R"("start":true})",
       "invalid type: boolean `true`, expected u64 at line 1 column 46"},
      {head + R"("filename":7})",
       "invalid type: integer `7`, expected a string at line 1 column 46"},
      {head + R"("filename":[1]})",
       "invalid type: sequence, expected a string at line 1 column 45"},
      {R"({"filingDate":null,"accession":"a"})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"filingDate":"d","accession":null})",
       "invalid type: null, expected a string at line 1 column 34"},
      {R"({"filingDate":{"a":1},"accession":"a"})",
       "invalid type: map, expected a string at line 1 column 14"},
      {R"({"filingDate":1e400})", "number out of range at line 1 column 19"},
      {R"({"filingDate":"d","accession":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at "
       "line 1 column 50"},
  };
  for (const auto& c : cases) expect_refused(c);
}

// Input that ends early is reported at its last byte, so {"filingDate":"d" with no brace gives
// column 17, its length. The message names what was open at that point: an object, a list, a
// string or a value.
TEST(ManifestRecordTest, NamesSyntaxFaults) {
  const BadCase cases[] = {
      {R"({"filingDate":"d")",
       "EOF while parsing an object at line 1 column 17"},
      {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
      {R"({"filingDate":"d)", "EOF while parsing a string at line 1 column 16"},
      {R"({"filingDate":"d",)",
       "EOF while parsing a value at line 1 column 18"},
      {R"({"filingDate":tru)", "EOF while parsing a value at line 1 column 17"},
      {R"({"x":1.)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"filingDate":nul})", "expected ident at line 1 column 18"},
      {R"({"filingDate" "d"})", "expected `:` at line 1 column 15"},
      {R"({"filingDate"})", "expected `:` at line 1 column 14"},
      {R"({"filingDate":"d" "accession":"a"})",
       "expected `,` or `}` at line 1 column 19"},
      {R"(["d" "a"])", "expected `,` or `]` at line 1 column 6"},
      {R"({"filingDate":})", "expected value at line 1 column 15"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {"[,]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"filingDate":"d",})", "trailing comma at line 1 column 19"},
      {R"(["d",])", "trailing comma at line 1 column 6"},
      {R"({"filingDate":"\x"})", "invalid escape at line 1 column 17"},
      {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"filingDate":01})", "invalid number at line 1 column 16"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e+})", "invalid number at line 1 column 9"},
      {R"({"filingDate":"\ud800"})",
       "unexpected end of hex escape at line 1 column 22"},
      {R"({"filingDate":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"filingDate":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 27"},
      {"{\"filingDate\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 17"},
      // 128 levels with the record's own.
      {R"({"x":)" + std::string(127, '['),
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) expect_refused(c);
}

// An LF ends a line rather than starting another, so a file with or without a final LF gives the
// same jobs, and an empty file gives none instead of a bad record. Repeated filings are kept, not
// merged.
TEST(ManifestFileTest, ReadsLinesInOrder) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<Job> want;
  };
  const std::string a = R"({"filingDate":"d1","accession":"a1"})";
  const std::string b = R"({"filingDate":"d2","accession":"a2"})";
  const Case cases[] = {
      {"empty file", "", {}},
      {"LF", a + "\n" + b + "\n", {job("d1", "a1"), job("d2", "a2")}},
      {"CRLF", a + "\r\n" + b + "\r\n", {job("d1", "a1"), job("d2", "a2")}},
      {"no final LF", a + "\n" + b, {job("d1", "a1"), job("d2", "a2")}},
      {"repeated filing",
       a + "\n" + a + "\n",
       {job("d1", "a1"), job("d1", "a1")}},
  };
  for (const auto& c : cases) {
    auto jobs = read_manifest(c.content);
    ASSERT_TRUE(jobs.ok()) << c.name << ": " << jobs.error().joined();
    EXPECT_EQ(*jobs, c.want) << c.name;
  }
}

// Builds one file whose line ends fall at chosen offsets, then checks that no byte is lost,
// doubled or moved to a neighbouring record.
TEST(ManifestFileTest, ReadsLinesAcrossBufferEdges) {
  // A line longer than the read buffer, then one whose CR ends a buffer
  // and whose LF starts the next, then enough short lines to cross many
  // buffer edges at other offsets.
  const std::string long_name(20000, 'n');
  // This record takes 20049 bytes: 46 before the name, 20000 for the name and 3 after it.
  std::string content =
      R"({"filingDate":"d","accession":"a","filename":")" + long_name + "\"}\n";
  // The key "pad" is not a Job field, so its value can be any length without changing the job that
  // is read.
  const std::string head = R"({"filingDate":"d","accession":"b","pad":")";
  const size_t edge = 3 * 8192;  // a multiple of the read buffer
  // Leaves room for the two bytes that close the record and for the CR: 24576 - 1 - 20049 - 41 - 2
  // = 4483 spaces. The CR then sits at offset 24575, the last byte before the edge, and the LF at
  // 24576, the first after it.
  const size_t pad = edge - 1 - content.size() - head.size() - 2;
  content += head + std::string(pad, ' ') + "\"}\r\n";
  // Guards the sum above: if either record's text changes without the padding following, the CR
  // and LF no longer straddle the edge and the test would prove nothing.
  ASSERT_EQ(content.size(), edge + 1);
  // These lines take 36 to 39 bytes as the number grows, so the edges of 8192-byte blocks cut them
  // at differing places. Together they come to 115890 bytes, about 14 such blocks.
  for (int i = 0; i < 3000; ++i) {
    content +=
        R"({"filingDate":"d","accession":")" + std::to_string(i) + "\"}\r\n";
  }
  auto jobs = read_manifest(content);
  ASSERT_TRUE(jobs.ok()) << jobs.error().joined();
  // The long record, the padded one and the 3000 short ones; the indexing below relies on this
  // count.
  ASSERT_EQ(jobs->size(), 3002u);
  EXPECT_EQ((*jobs)[0].filename, long_name);
  EXPECT_EQ((*jobs)[1], job("d", "b"));
  for (int i = 0; i < 3000; ++i) {
    // Job i + 2 follows the two records at the front and, counting from 1, stands on line i + 3 of
    // the file.
    ASSERT_EQ((*jobs)[i + 2], job("d", std::to_string(i))) << "line " << i + 3;
  }
}

TEST(ManifestFileTest, FailsOnFirstBadLine) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> chain;
  };
  const std::string good = R"({"filingDate":"d","accession":"a"})";
  // A blank line is an empty record, not a gap to skip, and its CR is dropped before parsing,
  // which is why "\r\n" still gives column 0. Invalid UTF-8 is reported without a record line, so
  // its chain has a single entry.
  const Case cases[] = {
      {"ends in a blank line",
       good + "\n" + good + "\n\n",
       {"invalid manifest record on line 3",
        "EOF while parsing a value at line 1 column 0"}},
      {"blank line inside",
       good + "\n\r\n" + good + "\n",
       {"invalid manifest record on line 2",
        "EOF while parsing a value at line 1 column 0"}},
      {"third line lacks its accession",
       good + "\n" + good + "\n" + R"({"filingDate":"d"})" + "\n" + "bad\n",
       {"invalid manifest record on line 3",
        "missing field `accession` at line 1 column 18"}},
      {"invalid UTF-8 on line 5",
       good + "\n" + good + "\n" + good + "\n" + good + "\n" +
           "{\"filingDate\":\"\xff\",\"accession\":\"a\"}\n" + good + "\n",
       {"stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    auto jobs = read_manifest(c.content);
    ASSERT_FALSE(jobs.ok()) << c.name;
    EXPECT_EQ(jobs.error().chain(), c.chain) << c.name;
  }
}

// A missing file and a directory given as the manifest both fail with the system's own text and
// error number, with no path or record line added.
TEST(ManifestFileTest, PassesOnSystemErrors) {
  TempDir dir;
  auto missing = read_jobs(dir / "absent.jsonl");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  auto directory = read_jobs(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().chain(),
            std::vector<std::string>{"Is a directory (os error 21)"});
}

}  // namespace
}  // namespace ad
