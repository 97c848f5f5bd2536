/*
 * Turns environment variables into checked settings. One table pairs the text that --help shows
 * for a variable with the function that reads it, so a row added there is both read and
 * documented. read_environment walks the table from the top and passes the same
 * EnvironmentSettings to each reader; the number, switch and URL readers leave their field alone
 * when the variable is unset, which is how the struct's initial values become the defaults. The
 * first bad value ends the walk. The API key stays outside it: its row has no reader, and
 * read_api_key is called on its own.
 */
#include "main/environment.h"

#include <utility>

#include "base/debug_quote.h"
#include "base/decimal.h"
#include "main/startup.h"

namespace ad {

namespace {

// Each name serves both the table row and the lookup, so the name in --help and the one that is
// read cannot drift apart.
constexpr const char* kSgmlBaseUrlVar = "VELMARIK_SGML_BASE_URL";
constexpr const char* kTarBaseUrlVar = "VELMARIK_TAR_BASE_URL";
constexpr const char* kXbrlEndpointVar = "VELMARIK_XBRL_ENDPOINT";
constexpr const char* kFsyncVar = "VELMARIK_FSYNC";
constexpr const char* kProgressVar = "VELMARIK_PROGRESS";
constexpr const char* kMaxRequestsVar = "VELMARIK_MAX_REQUESTS_PER_SECOND";
constexpr const char* kMaxBytesVar = "VELMARIK_MAX_BYTES_PER_SECOND";
constexpr const char* kStreamAboveVar = "VELMARIK_STREAM_ABOVE";
constexpr const char* kRetriesVar = "VELMARIK_RETRIES";
constexpr const char* kStatsFileVar = "VELMARIK_STATS_FILE";

// The most retries a request may have: enough for any outage worth riding
// out, and a bound on how long a request that never passes can take.
constexpr uint64_t kMostRetries = 100;

// The value of `var`, or nothing when it is unset or empty.
std::optional<std::string> non_empty(const EnvLookup& env, const char* var) {
  // An empty value becomes "unset" here, so a variable exported as "" selects the fallback.
  // Readers that must tell the two apart call `env` directly, as read_switch does.
  std::optional<std::string> value = env(var);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A base URL: http or https, a host, no trailing "/".
Status read_base_url(const EnvLookup& env, const char* var, std::string& into) {
  std::optional<std::string> value = non_empty(env, var);
  if (!value) return {};
  // `url` and `rest` are views into `value`, so the string may be moved into `into` only after the
  // last message that quotes them.
  std::string_view url = *value;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) rest = url.substr(scheme.size());
  }
  if (rest.empty()) {
    return Error(std::string(var) +
                 " must be an http:// or https:// URL, got " +
                 debug_quote(url));
  }
  if (url.ends_with('/')) {
    return Error(std::string(var) + " must not end in \"/\", got " +
                 debug_quote(url));
  }
  into = std::move(*value);
  return {};
}

// Stricter than read_base_url about the scheme but looser about the end: this URL may end in "/".
// Unset or empty keeps the default endpoint.
Status read_xbrl_endpoint(const EnvLookup& env, EnvironmentSettings& into) {
  std::optional<std::string> value = non_empty(env, kXbrlEndpointVar);
  if (!value) return {};
  std::string_view url = *value;
  // The API key goes with every request: never over plain http.
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  if (rest.empty() || rest.starts_with('/')) {
    return Error(std::string(kXbrlEndpointVar) +
                 " must be an https:// URL, got " + debug_quote(url));
  }
  into.xbrl_endpoint.url = std::move(*value);
  return {};
}

// A switch that is on unless set to "false"; any value but "true" and
// "false", the empty one included, is an error.
Status read_switch(const EnvLookup& env, const char* var, bool& into) {
  // Read without non_empty, so that an empty value reaches parse_bool and is refused instead of
  // quietly meaning the default.
  std::optional<std::string> value = env(var);
  if (!value) return {};
  // The error of parse_bool does not know the variable, so it is replaced by one that names it.
  Result<bool> on = parse_bool(*value);
  if (!on) {
    return Error(std::string(var) + " must be true or false, got " +
                 debug_quote(*value));
  }
  into = *on;
  return {};
}

// A rate cap: a whole number of at least 1.
Status read_cap(const EnvLookup& env, const char* var,
                std::optional<uint64_t>& into) {
  std::optional<std::string> value = non_empty(env, var);
  if (!value) return {};
  std::optional<uint64_t> n = parse_decimal(*value);
  // Zero is refused, not taken as "no cap": having no cap is expressed by leaving the variable
  // unset, which keeps `into` empty.
  if (!n || *n == 0) {
    return Error(std::string(var) + " must be a whole number of at least 1, " +
                 "got " + debug_quote(*value));
  }
  into = *n;
  return {};
}

// A number of retries, 0 to kMostRetries.
Status read_retries(const EnvLookup& env, EnvironmentSettings& into) {
  std::optional<std::string> value = non_empty(env, kRetriesVar);
  if (!value) return {};
  std::optional<uint64_t> n = parse_decimal(*value);
  // Zero is valid here, unlike in read_cap; 100 passes and 101 is refused. The row in kVariables
  // spells out the same bound as text, so a change of kMostRetries has to be made there too.
  if (!n || *n > kMostRetries) {
    return Error(std::string(kRetriesVar) +
                 " must be a whole number from 0 to " +
                 std::to_string(kMostRetries) + ", got " + debug_quote(*value));
  }
  into.retries = *n;
  return {};
}

// A number of bytes of at least `least`.
template <class Into>
Status read_bytes(const EnvLookup& env, const char* var, uint64_t least,
                  Into& into) {
  // `Into` is a template parameter because the targets differ: memory_budget is an optional, where
  // empty means the default, while stream_above is a plain number that already holds its default.
  std::optional<std::string> value = non_empty(env, var);
  if (!value) return {};
  std::optional<uint64_t> bytes = parse_decimal(*value);
  // With `least` 0 the second test cannot fail, so only text that is not a number is refused; the
  // message then leaves out the "of at least" part.
  if (!bytes || *bytes < least) {
    return Error(std::string(var) + " must be a number of bytes" +
                 (least > 0 ? " of at least " + std::to_string(least) : ""));
  }
  into = *bytes;
  return {};
}

// For each setting the lower-case variable wins over the upper-case one;
// upper-case HTTP_PROXY counts only when REQUEST_METHOD is unset, since a
// CGI program gets HTTP_PROXY from a client's "Proxy:" header.
Status read_proxies(const EnvLookup& env, EnvironmentSettings& into) {
  // Returns the first name with a non-empty value, or "" when there is none. An empty lower-case
  // variable does not hide the upper-case one: with http_proxy="" and HTTP_PROXY="p" the result is
  // "p". A null name is skipped.
  auto pick = [&](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      if (name == nullptr) continue;
      if (auto value = non_empty(env, name)) return *value;
    }
    return std::string();
  };
  // Mere presence counts, so REQUEST_METHOD set to the empty string also turns HTTP_PROXY off. The
  // lower-case http_proxy is still honoured then.
  const bool cgi = env("REQUEST_METHOD").has_value();
  into.proxies.http = pick("http_proxy", cgi ? nullptr : "HTTP_PROXY");
  into.proxies.https = pick("https_proxy", "HTTPS_PROXY");
  into.proxies.all = pick("all_proxy", "ALL_PROXY");
  into.proxies.no_proxy = pick("no_proxy", "NO_PROXY");
  return {};
}

using EnvSettings = EnvironmentSettings;

// The order of the rows is the order of reading and of --help, and so decides which error is
// reported when several values are bad. Readers are plain function pointers, so a lambda here must
// not capture anything. The fallback column is only text: the defaults in force are the initial
// values in EnvironmentSettings, and a changed default must be changed in both places.
const EnvironmentVariable kVariables[] = {
    {kApiKeyVar, "any text, empty included",
     "none: required in xbrl mode, not read in the others",
     "the download-link service key (a secret, never printed)", nullptr},
    {kSgmlBaseUrlVar, "an http:// or https:// URL without a trailing \"/\"",
     ArchiveEndpoints::kDefaultSgml, "base URL of the SGML archive",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_base_url(env, kSgmlBaseUrlVar, into.endpoints.sgml_base_url);
     }},
    {kTarBaseUrlVar, "an http:// or https:// URL without a trailing \"/\"",
     ArchiveEndpoints::kDefaultTar, "base URL of the tar archive",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_base_url(env, kTarBaseUrlVar, into.endpoints.tar_base_url);
     }},
    {kXbrlEndpointVar, "an https:// URL (the key must not travel in the clear)",
     XbrlEndpoint::kDefault, "URL of the XBRL download-link service",
     &read_xbrl_endpoint},
    {kExtraCaFileVar, "a file path", "none",
     "PEM file of root certificates trusted besides the built-in set",
     [](const EnvLookup& env, EnvSettings& into) -> Status {
       // Unset and empty both end up as "", which the settings define as no file, so non_empty is
       // not needed.
       into.extra_ca_file = env(kExtraCaFileVar).value_or("");
       return {};
     }},
    {kFsyncVar, "true or false", "true",
     "whether a complete event waits for its documents to reach stable "
     "storage, or only for the kernel to have them",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_switch(env, kFsyncVar, into.fsync);
     }},
    {kProgressVar, "true or false", "true",
     "whether a status line is drawn while standard error is a terminal",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_switch(env, kProgressVar, into.progress);
     }},
    {kMemoryBudgetVar, "a number of bytes, at least 1",
     "half of the memory the process may use",
     "bytes that the bodies and documents held by the run may take together",
     [](const EnvLookup& env, EnvSettings& into) {
       // The minimum of 1 refuses a budget of zero. When the variable is unset the optional stays
       // empty, which asks for default_memory_budget.
       return read_bytes(env, kMemoryBudgetVar, 1, into.memory_budget);
     }},
    {kStreamAboveVar, "a number of bytes", "8388608 (8 MiB)",
     "sgml, range and submission bodies with a larger Content-Length are "
     "decoded and written as they arrive (plain-file output)",
     [](const EnvLookup& env, EnvSettings& into) {
       // Zero is allowed and sets the lowest threshold: a Content-Length of 1 is already larger
       // than it.
       return read_bytes(env, kStreamAboveVar, 0, into.stream_above);
     }},
    {kMaxRequestsVar, "a whole number, at least 1", "no cap",
     "requests the run starts per second, link-service calls included",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_cap(env, kMaxRequestsVar, into.max_requests_per_second);
     }},
    {kMaxBytesVar, "a whole number, at least 1", "no cap",
     "response body bytes the run receives per second",
     [](const EnvLookup& env, EnvSettings& into) {
       return read_cap(env, kMaxBytesVar, into.max_bytes_per_second);
     }},
    {kRetriesVar, "a whole number from 0 to 100", "0 (none)",
     "times a request is sent again after a failure that may pass (connect, "
     "TLS, reset, time limit, body cut short, 408, 429, 500, 502, 503, 504), "
     "after a back-off or its Retry-After; a throttled run slows down",
     &read_retries},
    {kStatsFileVar, "a file path", "none",
     "where a JSON summary of the run is written when it ends",
     [](const EnvLookup& env, EnvSettings& into) -> Status {
       // An empty path becomes nothing, so it means that no summary is written, not a file with an
       // empty name.
       into.stats_file = non_empty(env, kStatsFileVar);
       return {};
     }},
    {"http_proxy, https_proxy, all_proxy, no_proxy",
     "a proxy URL; for no_proxy, a list of hosts", "none",
     "proxies, lower or upper case (HTTP_PROXY is ignored when "
     "REQUEST_METHOD is set)",
     &read_proxies},
};

}  // namespace

// The span views a static array, so callers may keep it, and the texts in it, for the life of the
// program.
std::span<const EnvironmentVariable> environment_variables() {
  return kVariables;
}

// On success the optional holds a value, since the unset case has returned an error by then; an
// empty key is passed on as it is.
Result<std::optional<std::string>> read_api_key(const EnvLookup& env) {
  std::optional<std::string> value = env(kApiKeyVar);
  const std::string outer =
      std::string(kApiKeyVar) + " is required for XBRL downloads";
  if (!value) {
    return Error("environment variable not found").with_context(outer);
  }
  if (!is_valid_utf8(*value)) {
    return Error("environment variable was not valid unicode: " +
                 debug_quote(*value))
        .with_context(outer);
  }
  return value;
}

Result<EnvironmentSettings> read_environment(const EnvLookup& env) {
  // Starts from the defaults, which the readers overwrite one by one. On an error the partly
  // filled object is dropped, so a caller gets either complete settings or none.
  EnvironmentSettings settings;
  for (const EnvironmentVariable& variable : kVariables) {
    // Skips the API key's row, so a run in another mode does not fail for want of a key.
    if (variable.read == nullptr) continue;
    if (Status s = variable.read(env, settings); !s.ok()) {
      return std::move(s).error();
    }
  }
  return settings;
}

}  // namespace ad
