// Start-up through the built binary: exit status, the exact report on
// standard error, and nothing on standard output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace ad {
namespace {

using testing::report;
using testing::TempDir;

// Follows the program's path in the usage report, hence the leading space.
const std::string kUsage =
    " MODE MANIFEST OUTPUT_DIR MAX_WORKERS DECOMP_WORKERS DECOMPRESS "
    "TAR_MAX_BYTES";

// Gives each test its own temporary directory with two manifests, one empty and one whose second
// line is blank. The output directory is not made here, so a test can tell whether the program
// created it.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    testing::write_file(dir_ / "jobs.jsonl", "");
    testing::write_file(dir_ / "bad.jsonl",
                        "{\"filingDate\":\"d\",\"accession\":\"a\"}\n\n");
  }
  // `args` may use the placeholders @MANIFEST, @BAD, @OUT and @DIR.
  testing::ProcessResult run(std::vector<std::string> args,
                             std::vector<std::string> env = {}) {
    const std::pair<std::string, std::string> places[] = {
        {"@MANIFEST", dir_ / "jobs.jsonl"},
        {"@BAD", dir_ / "bad.jsonl"},
        {"@OUT", dir_ / "out"},
        {"@DIR", dir_.path()},
    };
    // `args` is a copy, so the table rows keep their placeholders and failure messages show them
    // instead of temporary paths.
    for (auto& a : args) {
      for (const auto& [mark, path] : places) {
        // Matches a mark only at the start of an argument and keeps what follows it:
        // "@DIR/a/b/out" becomes the directory's path plus "/a/b/out". Arguments without a mark
        // pass unchanged.
        if (a.rfind(mark, 0) == 0) a = path + a.substr(mark.size());
      }
    }
    return testing::run_downloader(args, env);
  }

  TempDir dir_;
};

// Many rows carry several faults at once, so the one report expected also fixes the order of the
// checks: mode, API key, manifest, worker numbers, boolean, then positive worker counts. Adding or
// moving a check in start-up can change which fault is reported.
TEST_F(CliTest, StartupFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::string bin = AD_BINARY;
  // The program takes seven arguments, so the rows with six and eight both get the usage report.
  // 18446744073709551616 is 2^64, one more than a 64-bit count can hold.
  const Case cases[] = {
      {{}, {}, report("usage: " + bin + kUsage)},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "true"},
       {},
       report("usage: " + bin + kUsage)},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "true", "none", "extra"},
       {},
       report("usage: " + bin + kUsage)},
      // --help and --version are options only alone, as written.
      {{"--help", "x"}, {}, report("usage: " + bin + kUsage)},
      {{"--HELP"}, {}, report("usage: " + bin + kUsage)},
      {{"-hV"}, {}, report("usage: " + bin + kUsage)},
      {{"XBRL", "@MANIFEST", "@OUT", "1", "1", "true", "none"},
       {},
       report("unknown download mode: XBRL")},
      {{"Sgml", "@MANIFEST", "@OUT", "x", "x", "x", "x"},
       {},
       report("unknown download mode: Sgml")},
      // The key is checked before the manifest is read.
      {{"xbrl", "/nonexistent/jobs", "@OUT", "1", "1", "true", "none"},
       {},
       report("VELMARIK_API_KEY is required for XBRL downloads",
              "environment variable not found")},
      {{"xbrl", "@MANIFEST", "@OUT", "1", "1", "true", "none"},
       {"VELMARIK_API_KEY=ab\xff"},
       report("VELMARIK_API_KEY is required for XBRL downloads",
              "environment variable was not valid unicode: \"ab\\xFF\"")},
      {{"sgml", "/nonexistent/jobs", "@OUT", "x", "1", "true", "none"},
       {},
       report("No such file or directory (os error 2)")},
      {{"sgml", "@BAD", "@OUT", "x", "1", "true", "none"},
       {},
       report("invalid manifest record on line 2",
              "EOF while parsing a value at line 1 column 0")},
      {{"sgml", "@MANIFEST", "@OUT", "-1", "x", "x", "x"},
       {},
       report("invalid digit found in string")},
      {{"sgml", "@MANIFEST", "@OUT", "", "1", "true", "none"},
       {},
       report("cannot parse integer from empty string")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "18446744073709551616", "true",
        "none"},
       {},
       report("number too large to fit in target type")},
      // The boolean is parsed before the worker counts are checked.
      {{"sgml", "@MANIFEST", "@OUT", "0", "1", "True", "none"},
       {},
       report("expected true or false, got \"True\"")},
      {{"sgml", "@MANIFEST", "@OUT", "0", "1", "true", "none"},
       {},
       report("worker counts must be positive")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "0", "false", "none"},
       {},
       report("worker counts must be positive")},
      {{"sgml", "@MANIFEST", "@MANIFEST", "1", "1", "false", "none"},
       {},
       report("File exists (os error 17)")},
      {{"sgml", "@MANIFEST", "@MANIFEST/sub", "1", "1", "false", "none"},
       {},
       report("Not a directory (os error 20)")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "false", "None"},
       {},
       report("invalid digit found in string")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "false", "\xff"},
       {},
       report("argument 7 is not valid unicode: \"\\xFF\"")},
      // Only "true" and "false"; unset means true.
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "false", "none"},
       {"VELMARIK_FSYNC=yes"},
       report("VELMARIK_FSYNC must be true or false, got \"yes\"")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "false", "none"},
       {"VELMARIK_FSYNC="},
       report("VELMARIK_FSYNC must be true or false, got \"\"")},
      {{"sgml", "@MANIFEST", "@OUT", "1", "1", "false", "none"},
       {"VELMARIK_PROGRESS=0"},
       report("VELMARIK_PROGRESS must be true or false, got \"0\"")},
  };
  for (const auto& c : cases) {
    // Brackets make an empty argument visible as "[]" in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, 1) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

// "NONE" is not the keyword "none", so it is parsed as a number and fails. That happens late
// enough for the whole missing path a/b/out to have been created.
TEST_F(CliTest, OutputDirIsCreatedBeforeTarCapIsParsed) {
  // The child inherits the umask, so it is pinned for the mode check below. It is process-wide, so
  // it is restored straight after the run, before an ASSERT can leave the test.
  mode_t old = umask(022);
  auto r = run({"sgml", "@MANIFEST", "@DIR/a/b/out", "1", "1", "true", "NONE"});
  umask(old);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, report("invalid digit found in string"));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a/b/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0777 with the bits of 022 cleared is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~0022u) << "umask 022 applies";
}

// The counterpart of the tar cap case: a bad worker number is met before the output directory is
// made, so the failed run leaves nothing on disk.
TEST_F(CliTest, NumberFaultStopsBeforeOutputDir) {
  auto r = run({"sgml", "@MANIFEST", "@OUT", "1", "x", "true", "none"});
  EXPECT_EQ(r.err, report("invalid digit found in string"));
  EXPECT_FALSE(testing::file_exists(dir_ / "out"));
}

TEST_F(CliTest, EmptyManifestSucceedsSilently) {
  // All three runs share one output directory, so the later ones must also accept a directory that
  // already exists. A cap of "0" is valid too.
  for (const char* cap : {"none", "0", "10240"}) {
    auto r = run({"sgml", "@MANIFEST", "@OUT", "4", "2", "true", cap});
    EXPECT_EQ(r.exit_status, 0) << cap << ": " << r.err;
    EXPECT_EQ(r.out, "") << cap;
    EXPECT_EQ(r.err, "") << cap;
  }
  // No batch is opened when nothing is written.
  EXPECT_FALSE(testing::file_exists(dir_ / "out/batch_000001.tar"));
}

}  // namespace
}  // namespace ad
