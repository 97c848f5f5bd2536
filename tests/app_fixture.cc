/*
 * Builds the JSON lines that tests hand to the program or expect from it, and fills the directory
 * that the fixture's server answers from. The line builders join plain strings without escaping,
 * so callers pass text that already fits inside a JSON string, and the result can be compared byte
 * for byte. The fixture's methods keep the archive and the manifest in two separate directories,
 * and archive_env() ties a run to the server.
 */
#include "app_fixture.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <filesystem>

namespace ad::testing {

std::string job_record(const std::string& accession, const std::string& rest,
                       const std::string& date) {
  return "{\"filingDate\":\"" + date + "\",\"accession\":\"" + accession +
         "\"" + rest + "}\n";
}

std::string complete_event(const std::vector<std::string>& paths) {
  std::string list;
  for (const std::string& path : paths) {
    list += (list.empty() ? "\"" : ",\"") + path + "\"";
  }
  return "{\"paths\":[" + list + "],\"type\":\"complete\"}\n";
}

std::string test_name(std::string_view text) {
  std::string name;
  bool gap = false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // The separator waits for the next letter or digit, so leading and trailing runs leave
      // nothing: "'..' a-b!" gives "a_b".
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

void ArchiveFixture::serve(const std::string& path, const std::string& bytes) {
  const std::filesystem::path file = archive_ / path;
  std::filesystem::create_directories(file.parent_path());
  write_file(file, bytes);
}

void ArchiveFixture::script(const std::map<std::string, std::string>& queries) {
  boost::json::object script;
  for (const auto& [path, query] : queries) script[path] = query;
  write_file(archive_ / ".script.json", boost::json::serialize(script));
}

std::vector<std::string> ArchiveFixture::archive_env() const {
  return {"VELMARIK_SGML_BASE_URL=" + server_.url(""),
          "VELMARIK_TAR_BASE_URL=" + server_.url(""),
          "VELMARIK_EXTRA_CA_FILE=" + server_.ca_file()};
}

std::string ArchiveFixture::write_jobs(const std::string& manifest) {
  write_file(work_ / "jobs.jsonl", manifest);
  return work_ / "jobs.jsonl";
}

}  // namespace ad::testing
