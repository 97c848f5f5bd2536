#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ad {

/// What a command line asks of the program.
enum class Request { kRun, kHelp, kVersion };

/// kHelp or kVersion when `args` (argument 0 is the program path) holds
/// exactly one argument, one of the options' names as written; else kRun,
/// for the start-up sequence to judge. Pure; any thread.
Request request_of(const std::vector<std::string>& args);

/// The text of --help, `program` naming the program in its usage lines:
/// the usage, the modes, the positional settings, the options and the
/// environment variables (environment_variables()), then a pointer to the
/// manual page. Lines of at most 79 columns, the usage lines aside. Pure;
/// any thread.
std::string help_text(std::string_view program);

/// The text of --version: "archive-downloader {version}", then one line for
/// each library the program runs on (libcurl, OpenSSL, libzstd, Boost).
/// Pure; any thread.
std::string version_text();

}  // namespace ad
