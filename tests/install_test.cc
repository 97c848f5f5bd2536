// `cmake --install` of this build tree: what lands under the prefix, the
// program run from there, and its manual page as man(1) shows it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"

namespace ad {
namespace {

TEST(InstallTest, ProgramAndManualPageUnderThePrefix) {
  testing::TempDir prefix;
  auto install = testing::run_process(
      {"cmake", "--install", AD_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.exit_status, 0) << install.err;
  const std::string bin = prefix / "bin/archive-downloader";
  const std::string page = prefix / "share/man/man1/archive-downloader.1.gz";
  EXPECT_EQ(
      testing::files_under(prefix.path()),
      (std::vector<std::string>{"bin/archive-downloader",
                                "share/man/man1/archive-downloader.1.gz"}));

  auto usage = testing::run_process({bin});
  EXPECT_EQ(usage.exit_status, 1);
  EXPECT_EQ(usage.err, "Error: usage: " + bin +
                           " MODE MANIFEST OUTPUT_DIR MAX_WORKERS "
                           "DECOMP_WORKERS DECOMPRESS TAR_MAX_BYTES\n");

  // --warnings reports every macro or escape that groff cannot use.
  const char* path = std::getenv("PATH");
  auto shown = testing::run_process(
      {"man", "--warnings", "-l", page},
      std::vector<std::string>{
          std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "MANWIDTH=80",
          "LC_ALL=C.UTF-8"});
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "MODES", "MANIFEST", "OUTPUT",
        "EVENTS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"}) {
    EXPECT_NE(shown.out.find("\n" + std::string(section) + "\n"),
              std::string::npos)
        << section;
  }
  EXPECT_NE(shown.out.find("archive-downloader " AD_VERSION), std::string::npos)
      << shown.out.substr(shown.out.size() - 200);
}

}  // namespace
}  // namespace ad
