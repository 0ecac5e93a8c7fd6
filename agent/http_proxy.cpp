/*
 * Works out which proxy, if one applies, a single request goes through, using environment values
 * fetched by a caller-supplied lookup. The exemption list is tested first; if it does not cover
 * the host, a variable is chosen by scheme and its text is taken apart into credentials, host and
 * port. Nothing is kept between calls.
 */
#include "http_proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "json.h"

namespace vq {
namespace {

// The port a proxy address without one gets, as libcurl gives it.
constexpr uint16_t defaultProxyPort = 1080;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of the first of the variables that is set.
std::optional<std::string> firstSet(const EnvironmentLookup& lookup,
                                    std::initializer_list<const char*> names) {
  // A variable that is set but empty still ends the search: an empty string is a value, and only
  // `nullopt` moves on to the next name.
  for (const char* name : names) {
    if (auto v = lookup(name)) return v;
  }
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is copied as it
// stands, so decoding cannot fail.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<HttpProxy> parseProxy(std::string_view text) {
  // The address itself is not repeated: it may hold a password.
  const auto bad = [](const std::string& why) { return Error::make("proxy address: " + why); };
  std::string_view rest = text;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    if (scheme != "http")
      return bad("the proxy scheme " + vq::quoted(scheme) + " is not supported");
    rest.remove_prefix(sep + 3);
  }
  // This cut comes before the credentials are looked for, so a "/", "?" or "#" in a password has
  // to be percent-escaped.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  HttpProxy proxy;
  // The last "@" ends the credentials and the first ":" splits them, so a password may hold either
  // character raw. Decoding follows the split, so an escaped ":" in the user name does not divide
  // it.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const size_t colon = info.find(':');
    proxy.user = percentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percentDecoded(info.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  // "[::1]:3128" gives host "::1" and port "3128"; the brackets keep the address's own colons from
  // being taken for the one before the port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address lacks its \"]\"");
    proxy.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return bad("no host");
  proxy.port = defaultProxyPort;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The `end` test refuses "80x". 65536 fits in `unsigned`, so the range test sees it before the
    // cast could wrap it to 0.
    if (err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    proxy.port = static_cast<uint16_t>(value);
  }
  return proxy;
}

}  // namespace

bool noProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string name = lower(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  size_t pos = 0;
  while (pos < noProxy.size()) {
    // `min` turns "not found" into the end of the list, so the last entry needs no separator.
    const size_t end = std::min(noProxy.find_first_of(", \t", pos), noProxy.size());
    std::string entry = lower(noProxy.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    // A lone "." is empty by now and would equal an empty host.
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The character before the suffix must be a dot: for "example.com", "a.example.com" has one at
    // 13 - 11 - 1 = 1, while "badexample.com" has "d" at 2.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<HttpProxy>> proxyFromEnvironment(std::string_view scheme,
                                                      std::string_view host,
                                                      const EnvironmentLookup& lookup) {
  if (noProxyMatches(firstSet(lookup, {"no_proxy", "NO_PROXY"}).value_or(""), host)) {
    return std::optional<HttpProxy>();
  }
  auto text = lower(scheme) == "https" ? firstSet(lookup, {"https_proxy", "HTTPS_PROXY"})
                                       : firstSet(lookup, {"http_proxy"});
  // Only an unset variable falls back; one set to nothing stays and means a direct connection
  // below.
  if (!text) text = firstSet(lookup, {"all_proxy", "ALL_PROXY"});
  if (!text || text->empty()) return std::optional<HttpProxy>();
  auto proxy = parseProxy(*text);
  if (!proxy) return proxy.error();
  return std::optional<HttpProxy>(std::move(*proxy));
}

}  // namespace vq
