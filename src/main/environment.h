#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/archive_urls.h"
#include "fetch/xbrl_link.h"
#include "filing/process_job.h"
#include "http/proxy_env.h"
#include "main/env.h"
#include "memory/memory_budget.h"

namespace ad {

inline constexpr const char* kApiKeyVar = "VELMARIK_API_KEY";
inline constexpr const char* kExtraCaFileVar = "VELMARIK_EXTRA_CA_FILE";

/// What the environment sets for a run, parsed: every variable but the API
/// key (read_api_key, xbrl mode only). Plain values, handed down to
/// the modules that use them.
struct EnvironmentSettings {
  ArchiveEndpoints endpoints;
  XbrlEndpoint xbrl_endpoint;
  /// A PEM file of further trusted roots; "" for none.
  std::string extra_ca_file;
  /// Whether a complete event waits for its documents to be durable.
  bool fsync = true;
  /// Whether a status line is drawn when standard error is a terminal.
  bool progress = true;
  /// Bytes that the run's bodies and documents may hold; none: the default
  /// (default_memory_budget).
  std::optional<uint64_t> memory_budget;
  /// Bodies with a larger Content-Length are streamed (plain-file output).
  uint64_t stream_above = kStreamAboveBytes;
  /// Caps on the requests the run starts and on the body bytes it
  /// receives, per second; none: no cap.
  std::optional<uint64_t> max_requests_per_second;
  std::optional<uint64_t> max_bytes_per_second;
  /// Times a request that failed in a way that may pass is sent again; 0:
  /// never (Retrier).
  uint64_t retries = 0;
  /// Where the run's summary is written at its end; none: nowhere.
  std::optional<std::string> stats_file;
  ProxyEnv proxies;
};

/// One row of the table of the environment variables the program reads:
/// the one list that both reads them (read_environment) and documents them
/// (--help).
struct EnvironmentVariable {
  /// The variable's name, or several names joined by ", ".
  std::string_view names;
  /// What it takes, for people ("true or false").
  std::string_view values;
  /// What holds when it is unset, for people.
  std::string_view fallback;
  /// What it sets, one line.
  std::string_view meaning;
  /// Reads and checks the row's variables from `env` into `into`; fails
  /// with a message that names the variable. Null for the API key, which
  /// read_api_key reads when the start-up sequence needs it (xbrl mode).
  Status (*read)(const EnvLookup& env, EnvironmentSettings& into);
};

/// Every variable the program reads, in the order in which they are read
/// and documented. Pure; any thread.
std::span<const EnvironmentVariable> environment_variables();

/// The API key: `kApiKeyVar`'s value, any valid UTF-8 text, the empty one
/// included. Fails with "{kApiKeyVar} is required for XBRL downloads" over
/// "environment variable not found" when it is unset, or over "environment
/// variable was not valid unicode: {value quoted}". Call at start-up.
Result<std::optional<std::string>> read_api_key(const EnvLookup& env);

/// Reads every variable of the table but the API key, in table order, and
/// returns what they set, or the first bad value's error, which names its
/// variable. Unset and empty mean the fallback, except for VELMARIK_FSYNC
/// and VELMARIK_PROGRESS, which take only "true" and "false". Call at
/// start-up, before any thread could change the environment.
Result<EnvironmentSettings> read_environment(const EnvLookup& env);

}  // namespace ad
