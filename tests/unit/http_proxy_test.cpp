// Choosing a proxy from the environment variables, as libcurl chooses it.
#include "http_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace vq {
namespace {

TEST(HttpProxy, ChosenFromTheEnvironment) {
  struct Case {
    const char* name;
    // This map is the entire environment of a case. A variable not listed counts as unset, so the
    // machine's real settings cannot influence the result.
    std::map<std::string, std::string> env;
    std::string scheme, host;
    // User and password are always appended after a blank each, so a proxy without credentials
    // ends in two blanks.
    std::string want;  // "host:port user password", empty for a direct connection
  };
  // The rows fix the precedence: the scheme's own variable comes before all_proxy, and lower case
  // before upper case. HTTP_PROXY is ignored because CGI servers fill that name from a request's
  // Proxy header. Credentials split at the first colon and are percent-decoded, so us%40er:pa:ss
  // gives us@er and pa:ss. Without a port, 1080 applies.
  const Case cases[] = {
      {"nothing set", {}, "http", "a.example", ""},
      {"http_proxy",
       {{"http_proxy", "http://p.example:3128"}},
       "http",
       "a.example",
       "p.example:3128  "},
      {"upper-case HTTP_PROXY is not read", {{"HTTP_PROXY", "p:1"}}, "http", "a.example", ""},
      {"http_proxy is not for https", {{"http_proxy", "p:1"}}, "https", "a.example", ""},
      {"https_proxy", {{"https_proxy", "p:2"}}, "https", "a.example", "p:2  "},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "p:3"}}, "https", "a.example", "p:3  "},
      {"lower case first",
       {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}},
       "https",
       "a",
       "low:1  "},
      {"all_proxy", {{"all_proxy", "all:4"}}, "https", "a.example", "all:4  "},
      {"ALL_PROXY", {{"ALL_PROXY", "all:5"}}, "http", "a.example", "all:5  "},
      {"the scheme's variable first",
       {{"http_proxy", "p:6"}, {"all_proxy", "all:6"}},
       "http",
       "a",
       "p:6  "},
      {"set but empty means none", {{"http_proxy", ""}, {"all_proxy", "all:7"}}, "http", "a", ""},
      {"default port", {{"http_proxy", "p.example"}}, "http", "a", "p.example:1080  "},
      {"path ignored", {{"http_proxy", "http://p.example:8080/"}}, "http", "a", "p.example:8080  "},
      {"credentials", {{"http_proxy", "http://us%40er:pa:ss@p:9"}}, "http", "a", "p:9 us@er pa:ss"},
      {"IPv6 proxy", {{"http_proxy", "http://[::1]:8888"}}, "http", "a", "::1:8888  "},
      {"no_proxy names the host",
       {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}},
       "http",
       "a.example",
       ""},
      {"NO_PROXY", {{"http_proxy", "p:1"}, {"NO_PROXY", "a.example"}}, "http", "a.example", ""},
      {"empty no_proxy", {{"http_proxy", "p:1"}, {"no_proxy", ""}}, "http", "a", "p:1  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset and empty must stay distinct: nullopt lets the search move on to all_proxy, while an
    // empty string ends it with a direct connection.
    const EnvironmentLookup lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = proxyFromEnvironment(c.scheme, c.host, lookup);
    // The result has two layers: the outer one fails only for an unusable address, and an empty
    // optional inside it means a direct connection.
    ASSERT_TRUE(got) << got.error().message();
    std::string text;
    if (*got) {
      text = (*got)->host + ":" + std::to_string((*got)->port) + " " + (*got)->user + " " +
             (*got)->password;
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(HttpProxy, AddressesThatCannotBeUsed) {
  struct Case {
    std::string proxy, want;
  };
  // The port has to be a whole number within range, so 0, 99999 (above 65535) and 8x all give the
  // same error. Other proxy schemes are refused by name instead of being treated as http.
  const Case cases[] = {
      {"socks5://p:1080", "proxy address: the proxy scheme \"socks5\" is not supported"},
      {"https://p:443", "proxy address: the proxy scheme \"https\" is not supported"},
      {"http://p:0", "proxy address: invalid port"},
      {"http://p:99999", "proxy address: invalid port"},
      {"http://p:8x", "proxy address: invalid port"},
      {"http://user:secret@:8", "proxy address: no host"},
      {"http://[::1:8", "proxy address: an IPv6 address lacks its \"]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    // Only http_proxy is answered. With no_proxy unset, no exemption can bypass the parsing of the
    // faulty address.
    auto got = proxyFromEnvironment("http", "a", [&](const char* name) {
      return std::string(name) == "http_proxy" ? std::optional(c.proxy) : std::nullopt;
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // A password in the address never reaches the error.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST(HttpProxy, NoProxyList) {
  struct Case {
    std::string list, host;
    bool exempt;
  };
  // An entry matches the host itself or anything below it at a dot, so badexample.com is not
  // covered by example.com. Case, a leading dot in the entry, a final dot in the host and IPv6
  // brackets make no difference. The asterisk works only on its own: "*.example.com" and "a*" are
  // no patterns.
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "a.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "www.Example.COM", true},
      {"example.com", "example.com.", true},
      {"other.org, example.com", "example.com", true},
      {"other.org example.com", "example.com", true},
      {"other.org,,example.com", "example.com", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"*.example.com", "a.example.com", false},
      {"", "example.com", false},
      {"a*", "a", false},
  };
  for (const auto& c : cases) {
    // Both list and host are printed, because several rows share one of the two and the values
    // alone would not identify the row.
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
  }
}

}  // namespace
}  // namespace vq
