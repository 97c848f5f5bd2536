/*
 * Checks how ArchiveEndpoints::from_env turns two environment variables into base URLs. An unset
 * or empty variable gives the default and a good value is kept as written, while a trailing slash,
 * another scheme or a missing host is an error that names the variable and quotes its value. Each
 * case supplies its variables through fake_env.
 */
#include "fetch/archive_urls.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_server.h"

namespace ad {
namespace {

TEST(ArchiveEndpointsTest, ReadsBaseUrlsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // With `error` set, the two URLs are left empty and not compared: one bad variable fails the
    // whole result, even when the other would have taken its default.
    std::string sgml, tar, error;
  };
  const Case cases[] = {
      {"defaults",
       {},
       "https://sgml.velmarik.com",
       "https://archive.velmarik.com",
       ""},
      {"empty means default",
       {{"VELMARIK_SGML_BASE_URL", ""}},
       "https://sgml.velmarik.com",
       "https://archive.velmarik.com",
       ""},
      {"overrides",
       {{"VELMARIK_SGML_BASE_URL", "http://127.0.0.1:8080"},
        {"VELMARIK_TAR_BASE_URL", "https://localhost/tar"}},
       "http://127.0.0.1:8080",
       "https://localhost/tar",
       ""},
      {"trailing slash",
       {{"VELMARIK_TAR_BASE_URL", "https://localhost/"}},
       "",
       "",
       "VELMARIK_TAR_BASE_URL must not end in \"/\", got "
       "\"https://localhost/\""},
      {"other scheme",
       {{"VELMARIK_SGML_BASE_URL", "ftp://localhost"}},
       "",
       "",
       "VELMARIK_SGML_BASE_URL must be an http:// or https:// URL, got "
       "\"ftp://localhost\""},
      {"no host",
       {{"VELMARIK_SGML_BASE_URL", "https://"}},
       "",
       "",
       "VELMARIK_SGML_BASE_URL must be an http:// or https:// URL, got "
       "\"https://\""},
  };
  for (const Case& c : cases) {
    Result<ArchiveEndpoints> r =
        ArchiveEndpoints::from_env(testing::fake_env(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().joined();
      EXPECT_EQ(r->sgml_base_url, c.sgml) << c.name;
      EXPECT_EQ(r->tar_base_url, c.tar) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().joined(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ad
