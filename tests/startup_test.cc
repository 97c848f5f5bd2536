/*
 * Checks how command-line text and environment variables become a Settings value, or an error with
 * exact wording. Two tables exercise parse_bool and Mode::parse directly. The StartupTest cases go
 * through run_startup instead, with a manifest in a temporary directory and a map standing in for
 * the process environment, so a case sets a variable by filling env_ before it calls run.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <map>

#include "test_util.h"

namespace ad {
namespace {

using testing::TempDir;

TEST(ParseBoolTest, Table) {
  EXPECT_TRUE(*parse_bool("true"));
  EXPECT_FALSE(*parse_bool("false"));
  struct Case {
    std::string in, error;
  };
  // Matching is exact, with no trimming or case folding. The last input shows that the message
  // escapes quotes and newlines.
  const Case cases[] = {
      {"True", "expected true or false, got \"True\""},
      {"FALSE", "expected true or false, got \"FALSE\""},
      {" true", "expected true or false, got \" true\""},
      {"1", "expected true or false, got \"1\""},
      {"yes", "expected true or false, got \"yes\""},
      {"", "expected true or false, got \"\""},
      {"tr\"ue\n", "expected true or false, got \"tr\\\"ue\\n\""},
  };
  for (const auto& c : cases) {
    auto r = parse_bool(c.in);
    ASSERT_FALSE(r.ok()) << "input " << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ModeTest, ParseIsExact) {
  const std::pair<std::string, Mode::Value> good[] = {
      {"xbrl", Mode::Xbrl},
      {"sgml", Mode::Sgml},
      {"metadata", Mode::Metadata},
      {"range", Mode::Range},
      {"submission", Mode::Submission},
  };
  for (const auto& [text, value] : good) {
    auto m = Mode::parse(text);
    ASSERT_TRUE(m.ok()) << text;
    EXPECT_EQ(*m, value) << text;
    EXPECT_EQ(m->name(), text);
  }
  // Unlike parse_bool's, this message appends the text unquoted, so an empty mode leaves it ending
  // in a colon and a space.
  for (std::string bad : {"XBRL", "Sgml", " sgml", "sgml ", "", "tar"}) {
    auto m = Mode::parse(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().message(), "unknown download mode: " + bad);
  }
}

// In-process start-up with a fake environment.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    testing::write_file(
        dir_ / "jobs.jsonl",
        "{\"filingDate\":\"2024-01-02\",\"accession\":\"A\"}\n");
  }
  Result<Settings> run(std::vector<std::string> args) {
    // Element 0 is the program name, as in argv, so cases list just the real arguments.
    args.insert(args.begin(), "prog");
    // A missing variable yields nullopt and one set to nothing yields an empty string;
    // ApiKeyOnlyInXbrlMode depends on the difference.
    return run_startup(args, [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt
                              : std::optional<std::string>(it->second);
    });
  }
  std::string manifest() const { return dir_ / "jobs.jsonl"; }
  std::string out() const { return dir_ / "out"; }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(StartupTest, GoodSettings) {
  // A leading plus is accepted, so +8 gives 8 workers. The output directory does not exist until
  // this run makes it.
  auto s = run({"sgml", manifest(), out(), "+8", "2", "true", "none"});
  ASSERT_TRUE(s.ok()) << s.error().joined();
  EXPECT_EQ(s->mode, Mode::Sgml);
  EXPECT_FALSE(s->api_key.has_value());
  ASSERT_EQ(s->jobs.size(), 1u);
  EXPECT_EQ(s->jobs[0].accession, "A");
  EXPECT_EQ(s->output_dir, out());
  EXPECT_EQ(s->max_workers, 8u);
  EXPECT_EQ(s->decomp_workers, 2u);
  EXPECT_TRUE(s->decompress);
  EXPECT_FALSE(s->tar_max_bytes.has_value());
  EXPECT_TRUE(testing::file_exists(out()));

  // A limit of 0 is kept as a value, distinct from none, and the existing output directory is
  // accepted.
  s = run({"range", manifest(), out(), "1", "1", "false", "0"});
  ASSERT_TRUE(s.ok()) << s.error().joined();
  EXPECT_EQ(s->tar_max_bytes, std::optional<uint64_t>(0));
}

TEST_F(StartupTest, ApiKeyOnlyInXbrlMode) {
  // Set but empty still counts as present in xbrl mode.
  env_["VELMARIK_API_KEY"] = "";
  auto s = run({"xbrl", manifest(), out(), "1", "1", "true", "none"});
  ASSERT_TRUE(s.ok()) << s.error().joined();
  EXPECT_EQ(s->api_key, std::optional<std::string>(""));

  env_["VELMARIK_API_KEY"] = "k";
  s = run({"sgml", manifest(), out(), "1", "1", "true", "none"});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->api_key.has_value());
}

TEST_F(StartupTest, EmptyArgumentVectorNamesTheProgram) {
  // Calls run_startup directly because run would add a program name; the usage text then falls
  // back to a built-in one.
  auto s = run_startup({}, [](const char*) { return std::nullopt; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "usage: archive-downloader MODE MANIFEST OUTPUT_DIR MAX_WORKERS "
            "DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES");
}

TEST_F(StartupTest, DecompWorkersCap) {
  // 2^61 - 1 is the largest count accepted; one more is refused below.
  auto s = run(
      {"sgml", manifest(), out(), "1", "2305843009213693951", "true", "none"});
  ASSERT_TRUE(s.ok()) << s.error().joined();
  s = run(
      {"sgml", manifest(), out(), "1", "2305843009213693952", "true", "none"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "DECOMP_WORKERS must be at most 2305843009213693951");
}

}  // namespace
}  // namespace ad
