// --help and --version through the built binary, and the one list of
// options and environment variables that --help, the manual page and the
// README each render.

#include "main/help.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <zstd.h>

#include <boost/version.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace ad {
namespace {

using Names = std::set<std::string>;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << path;
  return text.str();
}

// The lines of `text` from the line `first` (exclusive) to the first line
// after it for which `ends` holds (exclusive).
template <class Ends>
std::vector<std::string> section(const std::string& text,
                                 const std::string& first, Ends ends) {
  std::vector<std::string> lines = testing::split_lines(text);
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && ends(line)) break;
    if (inside) out.push_back(line);
    if (line == first) inside = true;
  }
  EXPECT_TRUE(inside) << "no line " << first;
  return out;
}

// The words of `line` that match `pattern`.
Names words_matching(std::string line, const std::regex& pattern) {
  Names out;
  for (char& c : line) {
    if (c == '"' || c == ',' || c == '`' || c == '|') c = ' ';
  }
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    if (std::regex_match(word, pattern)) out.insert(word);
  }
  return out;
}

const std::regex kVariable("[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]*");
const std::regex kOption("--?[A-Za-z-]+");

// What --help lists: the names of the entries indented by two spaces in
// the section headed `heading`.
Names listed_by_help(const std::string& help, const std::string& heading,
                     const std::regex& pattern) {
  Names out;
  for (const std::string& line :
       section(help, heading, [](const std::string& l) { return l.empty(); })) {
    if (!line.starts_with("  ") || line[2] == ' ') continue;
    // The names end where two spaces part them from the meaning.
    Names names = words_matching(line.substr(0, line.find("  ", 2)), pattern);
    out.insert(names.begin(), names.end());
  }
  return out;
}

// What the manual page lists: the tags (the line after each .TP) of the
// section `name`.
Names listed_by_man(const std::string& page, const std::string& name,
                    const std::regex& pattern) {
  Names out;
  bool tag = false;
  for (std::string line : section(page, ".SH " + name, [](const auto& l) {
         return l.starts_with(".SH ");
       })) {
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) {
      line.replace(at, 2, "-");
    }
    if (tag) {
      Names names = words_matching(line, pattern);
      out.insert(names.begin(), names.end());
    }
    tag = line == ".TP";
  }
  return out;
}

// What the README lists: the names in the first cell of each row of the
// table under `heading`.
Names listed_by_readme(const std::string& readme, const std::string& heading,
                       const std::regex& pattern) {
  Names out;
  for (const std::string& line : section(
           readme, heading, [](const auto& l) { return l.starts_with("#"); })) {
    if (!line.starts_with("| `")) continue;
    Names names = words_matching(line.substr(0, line.find(" | ")), pattern);
    out.insert(names.begin(), names.end());
  }
  return out;
}

TEST(HelpTest, HelpAndVersionPrintToStandardOutput) {
  const std::string bin = AD_BINARY;
  for (const char* option : {"--help", "-h"}) {
    auto r = testing::run_downloader({option});
    EXPECT_EQ(r.exit_status, 0) << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_TRUE(r.out.starts_with(
        "Usage: " + bin +
        " MODE MANIFEST OUTPUT_DIR MAX_WORKERS DECOMP_WORKERS DECOMPRESS "
        "TAR_MAX_BYTES\n  or:  " +
        bin + " --help | --version\n"))
        << r.out;
    EXPECT_EQ(listed_by_help(r.out, "Modes (MODE):", std::regex("[a-z]+")),
              (Names{"metadata", "range", "sgml", "submission", "xbrl"}));
    EXPECT_NE(r.out.find("See archive-downloader(1)"), std::string::npos);
  }

  const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                            std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                            std::to_string(BOOST_VERSION % 100);
  const std::string version =
      std::string("archive-downloader " AD_VERSION "\n") + "libcurl " +
      curl_version_info(CURLVERSION_NOW)->version + "\nOpenSSL " +
      OpenSSL_version(OPENSSL_VERSION_STRING) + "\nlibzstd " +
      ZSTD_versionString() + "\nBoost " + boost + "\n";
  for (const char* option : {"--version", "-V"}) {
    auto r = testing::run_downloader({option});
    EXPECT_EQ(r.exit_status, 0) << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.out, version) << option;
  }
}

TEST(HelpTest, AFailedWriteIsAnError) {
  auto r = testing::run_process(
      {"sh", "-c", "exec \"$0\" --help >/dev/full", AD_BINARY});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: No space left on device (os error 28)\n");
}

TEST(HelpTest, OnlyAnOptionAloneIsOne) {
  const std::vector<std::string> cases[] = {
      {"--help", "--version"}, {"-h", "x"}, {"--HELP"}, {"-help"},
      {"--version=1"},         {"-hV"},     {"--"},     {"help"},
  };
  for (const auto& tail : cases) {
    std::vector<std::string> args = {"archive-downloader"};
    args.insert(args.end(), tail.begin(), tail.end());
    EXPECT_EQ(request_of(args), Request::kRun) << tail[0];
  }
}

TEST(HelpTest, ManualPageAndReadmeListWhatHelpLists) {
  const std::string help = testing::run_downloader({"--help"}).out;
  const Names variables = listed_by_help(help, "Environment:", kVariable);
  const Names options =
      listed_by_help(help, "Options (alone on the command line):", kOption);
  EXPECT_TRUE(variables.contains("VELMARIK_MAX_BYTES_PER_SECOND"));
  EXPECT_EQ(options, (Names{"-V", "--version", "-h", "--help"}));

  const std::string page =
      read_text(AD_TESTS_DIR "/../man/archive-downloader.1.in");
  EXPECT_EQ(listed_by_man(page, "ENVIRONMENT", kVariable), variables);
  EXPECT_EQ(listed_by_man(page, "OPTIONS", kOption), options);

  const std::string readme = read_text(AD_TESTS_DIR "/../README.md");
  EXPECT_EQ(listed_by_readme(readme, "## Environment", kVariable), variables);
  EXPECT_EQ(listed_by_readme(readme, "### Options", kOption), options);
}

}  // namespace
}  // namespace ad
