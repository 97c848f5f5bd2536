/*
 * Recognises the options that replace a run and builds the text that each of them prints.
 * request_of and help_text share kOptions, so an option that is recognised is also documented, and
 * the environment section comes from the table that read_environment walks. Running text goes
 * through wrapped and two-column lists through table. The functions only return strings; printing
 * is left to the caller.
 */
#include "main/help.h"

#include <algorithm>
#include <boost/version.hpp>
#include <span>
#include <utility>

#include "format/decompress.h"
#include "http/curl_http_client.h"
#include "main/environment.h"
#include "main/startup.h"

namespace ad {

namespace {

// Only wrapped enforces this limit. table does not break lines, so the meanings in kModes,
// kArguments and kOptions have to be kept short enough by hand.
constexpr size_t kWidth = 79;

// One option. The program takes options only alone, as its whole command
// line: everything else is the run's positional settings.
struct CommandOption {
  std::string_view short_name;  // "-h"
  std::string_view long_name;   // "--help"
  std::string_view meaning;
  Request request;
};

// Every option, in the order --help shows them.
const CommandOption kOptions[] = {
    {"-h", "--help", "print this help and exit", Request::kHelp},
    {"-V", "--version",
     "print the versions of the program and its libraries and exit",
     Request::kVersion},
};

// Name and meaning, one line each.
using Row = std::pair<std::string, std::string>;

// Documentation only: Mode::parse decides which names a run accepts, so a new mode needs a row
// here as well.
const Row kModes[] = {
    {"sgml", "the filing's zstd-compressed SGML text, whole: one document"},
    {"range", "one byte range of the filing's tar archive: one document"},
    {"metadata", "the first member of the filing's tar archive, metadata.json"},
    {"submission", "the filing's whole tar archive: every regular-file member"},
    {"xbrl",
     "the filing's XBRL facts, located through the download-link "
     "service"},
};

// Listed in the order of arguments 2 to 7, which run_startup reads by index; argument 1, the mode,
// has the table above.
const Row kArguments[] = {
    {"MANIFEST", "the filings, one JSON record per line"},
    {"OUTPUT_DIR", "made with its parents; documents or batches go here"},
    {"MAX_WORKERS", "filings in flight at once (at least 1)"},
    {"DECOMP_WORKERS", "pieces of CPU-bound work at once (at least 1)"},
    {"DECOMPRESS", "true or false: store documents decompressed or as fetched"},
    {"TAR_MAX_BYTES",
     "none for plain files, or the byte cap of each tar batch"},
};

// `text` as lines of at most kWidth columns, each starting with `indent`
// spaces, broken at spaces (a word longer than a line stands alone).
std::string wrapped(std::string_view text, size_t indent) {
  std::string out;
  std::string line(indent, ' ');
  while (!text.empty()) {
    // When no space is left, `space` is npos: the word is then the whole rest, and emptying `text`
    // ends the loop.
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? "" : text.substr(space + 1);
    // The 1 is the space before the word. A line of 70 columns takes an 8-letter word (70 + 1 + 8
    // = 79), while a 9-letter one goes to the next line. The first test keeps a word that is too
    // long from leaving a blank line before it.
    if (line.size() > indent && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line.assign(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += word;
  }
  // The last line is still pending when the loop ends, so it is added here.
  return out + line + "\n";
}

// Each row as "  name  meaning", the meanings in one column.
std::string table(std::span<const Row> rows) {
  size_t width = 0;
  for (const auto& [name, meaning] : rows) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, meaning] : rows) {
    // Pads each name to the longest plus two spaces. Among the modes the longest is "submission"
    // (10), so "xbrl" gets 10 - 4 + 2 = 8 spaces. `width` is the maximum, so the subtraction
    // cannot wrap around.
    out += "  " + name + std::string(width - name.size() + 2, ' ') + meaning;
    out += "\n";
  }
  return out;
}

}  // namespace

Request request_of(const std::vector<std::string>& args) {
  // Argument 0 is the program path, so 2 means exactly one argument. An unknown option, such as
  // "--foo", is returned as a run, and run_startup then answers it with the usage error.
  if (args.size() != 2) return Request::kRun;
  for (const CommandOption& option : kOptions) {
    if (args[1] == option.short_name || args[1] == option.long_name) {
      return option.request;
    }
  }
  return Request::kRun;
}

std::string help_text(std::string_view program) {
  const std::string name(program);
  // kUsageArguments is also what run_startup prints in its usage error, so the two agree.
  std::string out = "Usage: " + name + " " + std::string(kUsageArguments) +
                    "\n  or:  " + name + " --help | --version\n";
  out += wrapped(
      "Fetch the filings of MANIFEST from an HTTPS filing archive, store their "
      "documents in OUTPUT_DIR as plain files or in tar batches, and print "
      "one JSON event per filing on standard output.",
      0);
  out += "\nModes (MODE):\n" + table(kModes);
  out += "\nArguments:\n" + table(kArguments);

  // Joins both spellings into one name, "-h, --help", so that options fit the two-column table.
  std::vector<Row> options;
  for (const CommandOption& option : kOptions) {
    options.emplace_back(
        std::string(option.short_name) + ", " + std::string(option.long_name),
        std::string(option.meaning));
  }
  out += "\nOptions (alone on the command line):\n" + table(options);

  out += "\nEnvironment:\n";
  for (const EnvironmentVariable& v : environment_variables()) {
    // The names get a line of their own, since some are too long to share a column with their
    // texts.
    out += "  " + std::string(v.names) + "\n";
    out += wrapped(v.meaning, 6);
    out += wrapped("takes: " + std::string(v.values), 6);
    out += wrapped("default: " + std::string(v.fallback), 6);
  }
  out += "\n" + wrapped(
                    "See archive-downloader(1) for the manifest, the output, "
                    "the events and the exit statuses.",
                    0);
  return out;
}

std::string version_text() {
  // AD_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  std::string out = "archive-downloader " AD_VERSION "\n";
  for (const std::string& line : http_library_versions()) out += line + "\n";
  out += zstd_library_version() + "\n";
  // Header-only: the version it was built with is the one it runs.
  const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                            std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                            std::to_string(BOOST_VERSION % 100);
  // BOOST_VERSION keeps the patch level in its last two digits and the minor version in the three
  // before: 704205 would read 7.42.5.
  out += "Boost " + boost + "\n";
  return out;
}

}  // namespace ad
