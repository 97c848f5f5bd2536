#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace ad::testing {

/// One manifest line: the record of `accession` filed on `date`, with
/// `rest` (",\"key\":value...") inside it.
std::string job_record(const std::string& accession,
                       const std::string& rest = "",
                       const std::string& date = kDate);

/// The event line, with its newline, of a job that stored `paths`.
std::string complete_event(const std::vector<std::string>& paths);

/// `text` as a GoogleTest parameter name: each run of characters other than
/// ASCII letters and digits becomes one '_'.
std::string test_name(std::string_view text);

/// For runs of the built binary: an archive directory served over TLS by
/// a TestServer and a work directory, both gone with the test. Use from the
/// test's thread.
class ArchiveFixture : public ::testing::Test {
 protected:
  /// Writes `bytes` at `path` below the archive root, making directories.
  void serve(const std::string& path, const std::string& bytes);
  /// Scripts the answers for archive paths ("/date/name"): each path's
  /// query string, as https_server.py takes it. Replaces earlier scripts.
  void script(const std::map<std::string, std::string>& queries);
  /// The program's variables naming the archive (SGML and tar base URLs)
  /// and trusting its server's CA.
  std::vector<std::string> archive_env() const;
  /// Writes `manifest` as work/jobs.jsonl and returns that path.
  std::string write_jobs(const std::string& manifest);

  TempDir archive_, work_;
  TestServer server_{archive_.path()};
};

}  // namespace ad::testing
