/*
 * Checks how read_environment turns environment variables into EnvironmentSettings, and how it
 * words its refusals. The tests pass in their own lookup function, so each case decides which
 * variables are set. Two tests are tables of cases: one flattens the settings to text with shown()
 * and looks for pieces of it, the other compares the whole error text. The last test passes a
 * lookup that records the names it is asked for and compares them with the published list from
 * environment_variables(), so that reading and list cannot drift apart.
 */
#include "main/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_server.h"

namespace ad {
namespace {

// What `s` holds, one "key=value;" per setting, for cases to look into.
std::string shown(const EnvironmentSettings& s) {
  // An unset limit shows as "-", which no number prints as, so a case can tell "not set" from any
  // value, 0 included.
  auto number = [](const std::optional<uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  // The closing ";" after each value makes a search match the value to its end: "rps=20;" is not
  // found in "rps=200;". The "=" does the same for the key, so "http=h;" does not match inside
  // "https=h;".
  return "sgml=" + s.endpoints.sgml_base_url +
         ";tar=" + s.endpoints.tar_base_url + ";xbrl=" + s.xbrl_endpoint.url +
         ";ca=" + s.extra_ca_file + ";fsync=" + (s.fsync ? "1" : "0") +
         ";progress=" + (s.progress ? "1" : "0") +
         ";budget=" + number(s.memory_budget) +
         ";rps=" + number(s.max_requests_per_second) +
         ";bps=" + number(s.max_bytes_per_second) +
         ";retries=" + std::to_string(s.retries) +
         ";stats=" + s.stats_file.value_or("-") +
         ";http=" + s.proxies.proxy_for("http") +
         ";https=" + s.proxies.proxy_for("https") +
         ";no_proxy=" + s.proxies.no_proxy + ";";
}

TEST(EnvironmentTest, ReadsEachSetting) {
  // Each case names only the settings it cares about; the others may hold anything. A new setting
  // must be added to shown() before a case here can look for it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;  // "key=value;" pieces of shown()
  };
  // The byte rate in "overrides" is 2^64 - 1, the largest value a uint64_t holds, and 100 is the
  // highest retry count accepted. The CGI cases differ by letter case because a CGI server passes
  // a request's Proxy header on as HTTP_PROXY: with REQUEST_METHOD set, that name may hold a
  // client's text and not a setting, while no header can become http_proxy.
  const Case cases[] = {
      {"defaults",
       {},
       {"sgml=https://sgml.velmarik.com;", "tar=https://archive.velmarik.com;",
        "xbrl=https://api.velmarik.com/v3/get-s3-link;", "ca=;", "fsync=1;",
        "progress=1;", "budget=-;", "rps=-;", "bps=-;", "retries=0;",
        "stats=-;", "http=;", "https=;", "no_proxy=;"}},
      {"empty means the default",
       {{"VELMARIK_SGML_BASE_URL", ""},
        {"VELMARIK_XBRL_ENDPOINT", ""},
        {"VELMARIK_MEMORY_BUDGET", ""},
        {"VELMARIK_MAX_REQUESTS_PER_SECOND", ""},
        {"VELMARIK_MAX_BYTES_PER_SECOND", ""},
        {"VELMARIK_RETRIES", ""},
        {"VELMARIK_STATS_FILE", ""}},
       {"sgml=https://sgml.velmarik.com;",
        "xbrl=https://api.velmarik.com/v3/get-s3-link;", "budget=-;", "rps=-;",
        "bps=-;", "retries=0;", "stats=-;"}},
      {"overrides",
       {{"VELMARIK_SGML_BASE_URL", "http://127.0.0.1:8080"},
        {"VELMARIK_TAR_BASE_URL", "https://localhost/tar"},
        {"VELMARIK_XBRL_ENDPOINT", "https://127.0.0.1/x?y=1"},
        {"VELMARIK_EXTRA_CA_FILE", "/etc/extra.pem"},
        {"VELMARIK_FSYNC", "false"},
        {"VELMARIK_PROGRESS", "false"},
        {"VELMARIK_MEMORY_BUDGET", "1048576"},
        {"VELMARIK_MAX_REQUESTS_PER_SECOND", "20"},
        {"VELMARIK_MAX_BYTES_PER_SECOND", "18446744073709551615"},
        {"VELMARIK_RETRIES", "100"},
        {"VELMARIK_STATS_FILE", "run/stats.json"}},
       {"sgml=http://127.0.0.1:8080;", "tar=https://localhost/tar;",
        "xbrl=https://127.0.0.1/x?y=1;", "ca=/etc/extra.pem;", "fsync=0;",
        "progress=0;", "budget=1048576;", "rps=20;",
        "bps=18446744073709551615;", "retries=100;", "stats=run/stats.json;"}},
      {"switches set to true", {{"VELMARIK_FSYNC", "true"}}, {"fsync=1;"}},
      {"lower-case proxies win",
       {{"http_proxy", "h"},
        {"HTTP_PROXY", "H"},
        {"https_proxy", "s"},
        {"HTTPS_PROXY", "S"}},
       {"http=h;", "https=s;"}},
      {"upper-case proxies",
       {{"HTTP_PROXY", "H"}, {"HTTPS_PROXY", "S"}},
       {"http=H;", "https=S;"}},
      {"HTTP_PROXY ignored under CGI",
       {{"HTTP_PROXY", "H"}, {"REQUEST_METHOD", "GET"}},
       {"http=;", "https=;"}},
      {"http_proxy kept under CGI",
       {{"http_proxy", "h"}, {"REQUEST_METHOD", "GET"}},
       {"http=h;"}},
      {"all_proxy as the fallback",
       {{"ALL_PROXY", "A"}, {"https_proxy", "s"}},
       {"http=A;", "https=s;"}},
      {"lower-case all_proxy wins",
       {{"all_proxy", "a"}, {"ALL_PROXY", "A"}},
       {"http=a;", "https=a;"}},
      {"an empty proxy counts as unset",
       {{"https_proxy", ""},
        {"HTTPS_PROXY", "S"},
        {"no_proxy", ""},
        {"NO_PROXY", "n"}},
       {"http=;", "https=S;", "no_proxy=n;"}},
      {"no_proxy", {{"no_proxy", "a.example,b"}}, {"no_proxy=a.example,b;"}},
  };
  for (const Case& c : cases) {
    Result<EnvironmentSettings> r = read_environment(testing::fake_env(c.env));
    // This must be an ASSERT, since *r is read next and holds settings only on success. It ends
    // the whole test, so later cases do not run, while a missing piece below is reported and the
    // loop goes on.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().joined();
    const std::string all = shown(*r);
    for (const std::string& piece : c.expected) {
      EXPECT_NE(all.find(piece), std::string::npos)
          << c.name << ": " << piece << " not in " << all;
    }
  }
}

TEST(EnvironmentTest, BadValuesAreErrorsThatNameTheVariable) {
  struct Case {
    std::string var, value, error;
  };
  // These two hold just the variable's name, as their messages also quote the refused value. The
  // budget message quotes none, so one string serves all its cases.
  const std::string requests = "VELMARIK_MAX_REQUESTS_PER_SECOND";
  const std::string bytes = "VELMARIK_MAX_BYTES_PER_SECOND";
  const std::string budget =
      "VELMARIK_MEMORY_BUDGET must be a number of bytes of at least 1";
  // Numbers must be digits and nothing else: a sign, a space, a unit or a fraction is refused, and
  // "00" fails because its value is below 1. The byte rate 18446744073709551616 is 2^64, one more
  // than the largest value the test above accepts. An empty VELMARIK_FSYNC is an error, although
  // an empty number means the default.
  const Case cases[] = {
      {"VELMARIK_TAR_BASE_URL", "https://localhost/",
       "VELMARIK_TAR_BASE_URL must not end in \"/\", got "
       "\"https://localhost/\""},
      {"VELMARIK_SGML_BASE_URL", "ftp://localhost",
       "VELMARIK_SGML_BASE_URL must be an http:// or https:// URL, got "
       "\"ftp://localhost\""},
      {"VELMARIK_SGML_BASE_URL", "https://",
       "VELMARIK_SGML_BASE_URL must be an http:// or https:// URL, got "
       "\"https://\""},
      {"VELMARIK_XBRL_ENDPOINT", "http://127.0.0.1/v3/get-s3-link",
       "VELMARIK_XBRL_ENDPOINT must be an https:// URL, got "
       "\"http://127.0.0.1/v3/get-s3-link\""},
      {"VELMARIK_XBRL_ENDPOINT", "ftp://h/v3/get-s3-link",
       "VELMARIK_XBRL_ENDPOINT must be an https:// URL, got "
       "\"ftp://h/v3/get-s3-link\""},
      {"VELMARIK_XBRL_ENDPOINT", "https://",
       "VELMARIK_XBRL_ENDPOINT must be an https:// URL, got \"https://\""},
      {"VELMARIK_XBRL_ENDPOINT", "api.example/v3/get-s3-link",
       "VELMARIK_XBRL_ENDPOINT must be an https:// URL, got "
       "\"api.example/v3/get-s3-link\""},
      {"VELMARIK_FSYNC", "yes",
       "VELMARIK_FSYNC must be true or false, got \"yes\""},
      {"VELMARIK_FSYNC", "", "VELMARIK_FSYNC must be true or false, got \"\""},
      {"VELMARIK_PROGRESS", "0",
       "VELMARIK_PROGRESS must be true or false, got \"0\""},
      {"VELMARIK_MEMORY_BUDGET", "0", budget},
      {"VELMARIK_MEMORY_BUDGET", "-1", budget},
      {"VELMARIK_MEMORY_BUDGET", "1e9", budget},
      {"VELMARIK_MEMORY_BUDGET", "12 MB", budget},
      {"VELMARIK_MEMORY_BUDGET", "99999999999999999999", budget},
      {requests, "0",
       requests + " must be a whole number of at least 1, got \"0\""},
      {requests, "-5",
       requests + " must be a whole number of at least 1, got \"-5\""},
      {requests, "+5",
       requests + " must be a whole number of at least 1, got \"+5\""},
      {requests, "ten",
       requests + " must be a whole number of at least 1, got \"ten\""},
      {requests, "2.5",
       requests + " must be a whole number of at least 1, got \"2.5\""},
      {requests, "20/s",
       requests + " must be a whole number of at least 1, got \"20/s\""},
      {requests, " 20",
       requests + " must be a whole number of at least 1, got \" 20\""},
      {bytes, "18446744073709551616",
       bytes + " must be a whole number of at least 1, got "
               "\"18446744073709551616\""},
      {bytes, "1M",
       bytes + " must be a whole number of at least 1, got \"1M\""},
      {bytes, "00",
       bytes + " must be a whole number of at least 1, got \"00\""},
      {"VELMARIK_RETRIES", "101",
       "VELMARIK_RETRIES must be a whole number from 0 to 100, got \"101\""},
      {"VELMARIK_RETRIES", "-1",
       "VELMARIK_RETRIES must be a whole number from 0 to 100, got \"-1\""},
      {"VELMARIK_RETRIES", "3x",
       "VELMARIK_RETRIES must be a whole number from 0 to 100, got \"3x\""},
  };
  for (const Case& c : cases) {
    // One variable is set at a time, so the error can come only from that one.
    Result<EnvironmentSettings> r =
        read_environment(testing::fake_env({{c.var, c.value}}));
    ASSERT_FALSE(r.ok()) << c.var << "=" << c.value;
    EXPECT_EQ(r.error().joined(), c.error) << c.var << "=" << c.value;
  }
}

// The table is the one list: every variable that reading asks for is in
// it, and every variable in it is asked for (but the API key, which start-up
// reads in xbrl mode only).
TEST(EnvironmentTest, ReadsExactlyTheVariablesOfTheTable) {
  std::set<std::string> asked;
  // Answering "unset" to every name lets the read run to its end without an error, and makes it go
  // on to the fallbacks, such as HTTPS_PROXY after https_proxy. A set keeps a name once, however
  // often it is asked for.
  EnvLookup spy = [&asked](const char* name) -> std::optional<std::string> {
    asked.insert(name);
    return std::nullopt;
  };
  ASSERT_TRUE(read_environment(spy).ok());
  asked.erase("REQUEST_METHOD");  // how the proxies are read, not a setting

  std::set<std::string> listed;
  for (const EnvironmentVariable& v : environment_variables()) {
    // One table row may hold several names parted by ", ". From "http_proxy, https_proxy" the
    // first pass finds the comma at 10, takes "http_proxy" and goes on at 12; the second finds no
    // comma and takes the rest.
    std::string_view names = v.names;
    while (!names.empty()) {
      const size_t comma = names.find(", ");
      std::string name(names.substr(0, comma));
      listed.insert(name);
      // Proxy variables are read in both letter cases.
      if (name.ends_with("_proxy")) {
        // Changes name in place, so the lower-case form has to be inserted before this loop.
        for (char& ch : name) ch = static_cast<char>(std::toupper(ch));
        listed.insert(name);
      }
      // The test for npos is what ends the loop: npos + 2 wraps round to 1, so substr would cut
      // one character off the last name and the walk would go on with the remainder.
      names = comma == std::string_view::npos ? "" : names.substr(comma + 2);
    }
  }
  // Taken out of listed alone: if read_environment came to ask for the key, asked would hold a
  // name that listed lacks, and the comparison would fail.
  listed.erase(kApiKeyVar);
  EXPECT_EQ(asked, listed);
}

}  // namespace
}  // namespace ad
