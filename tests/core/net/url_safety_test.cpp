#include "core/net/url_safety.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(NormalizeHttpsUrlTest, AcceptedAddressesComeBackInCanonicalForm) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  HTTPS://Example.COM:8443/a/b;p=1?q=2#frag  ", "https://Example.COM:8443/a/b;p=1?q=2"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/x?", "https://example.com/x"},
      {"https://example.com/x#", "https://example.com/x"},
      {"https://example.com/x;", "https://example.com/x"},
      {"https://example.com/x;;", "https://example.com/x;;"},
      {"https://example.com/a;b/c", "https://example.com/a;b/c"},
      {"https://@example.com/", "https://@example.com/"},
      {"https://:@example.com/", "https://:@example.com/"},
      {"https://[::1]:8443/path", "https://[::1]:8443/path"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/"},
      {"https://[v1.fe]/", "https://[v1.fe]/"},
      {"\thttps://example.com/\n", "https://example.com/"},
      {"https://exa mple.com/a b", "https://exa mple.com/a b"},
      {"https://example.com:port/", "https://example.com:port/"},
      {"https://例え.jp/パス", "https://例え.jp/パス"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_safety::normalize_https_url(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
  }
}

TEST(NormalizeHttpsUrlTest, RefusedAddressesGiveTheEmptyText) {
  const char* refused[] = {
      "",
      " \u3000 ",
      "http://example.com/",
      "ftp://example.com/",
      "file:///etc/passwd",
      "//example.com/path",
      "example.com:443/path",
      "https:example.com",
      "https:///path",
      "https://user@example.com/",
      "https://:secret@example.com/",
      "https://user:secret@example.com/",
      "https://:443/",
      "https://[127.0.0.1]/",
      "https://[::1/",
      "https://::1]/",
      "https://x[::1]/",
      "https://[::1]x/",
      "https://[not-an-address]/",
      "https://exa\tmple.com/",
      "https://example.com/a\nb",
      "https://example.com\x01/",
      // Full-width solidus turns into "/" under NFKC.
      "https://evil.com\uff0fgood.com/",
  };
  for (const char* input : refused)
    EXPECT_EQ(url_safety::normalize_https_url(QString::fromUtf8(input)), QString()) << input;
}

}  // namespace
}  // namespace pv
