// The proxy that the usual environment variables name for an address, read
// as libcurl reads them. For transports whose stack reads none of them
// (WinHTTP); libcurl reads them itself.
//
// - "<scheme>_proxy" (lower case; for https also "HTTPS_PROXY"), then
//   "all_proxy" or "ALL_PROXY". Upper-case "HTTP_PROXY" is not read: a CGI
//   program sees a request's "Proxy:" header under that name.
// - "no_proxy" or "NO_PROXY": "*" (no proxy at all), or host names separated
//   by commas or spaces; each matches itself and every name below it
//   ("example.com" and ".example.com" both match "a.example.com"), an
//   address matches itself.
// - The first of these that is set decides, also when it is empty (then no
//   proxy at all), as with libcurl; an empty "no_proxy" exempts nothing.
// - The proxy's address: "[http://][user:password@]host[:port]", port 1080
//   when none is given; other proxy schemes are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vq {

struct HttpProxy {
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
  std::string user, password;  // percent escapes decoded
};

// A variable's value; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a request to `host` over `scheme` ("http" or "https"),
// nothing for a direct connection; an error names a proxy address that
// cannot be used.
Result<std::optional<HttpProxy>> proxyFromEnvironment(std::string_view scheme,
                                                      std::string_view host,
                                                      const EnvironmentLookup& lookup);

// Whether a "no_proxy" list exempts `host`.
bool noProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace vq
