/*
 * Supplies settings from environment variables, with built-in defaults where a variable is absent
 * or empty. The getters compute their value on the first call and keep it in a function-local
 * static, so later changes to the environment go unnoticed. Limits for tests are instead read
 * afresh on each call.
 */
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/platform.h"

#ifndef VELQUIN_DEFAULT_SERVER
#define VELQUIN_DEFAULT_SERVER "https://velquin.com"
#endif
#ifndef VELQUIN_PIXELDRAIN_BASE
#define VELQUIN_PIXELDRAIN_BASE "https://pixeldrain.com"
#endif

namespace vq {
namespace {

std::string env(const char* name) { return platform::environmentVariable(name).value_or(""); }

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

const std::string& defaultServer() {
  static const std::string value = [] {
    std::string v = trimSpace(env("VELQUIN_BACKUP_SERVER"));
    return v.empty() ? std::string(VELQUIN_DEFAULT_SERVER) : v;
  }();
  return value;
}

const std::string& preferredPort() {
  static const std::string value = [] {
    std::string v = env("VELQUIN_BACKUP_PORT");
    return v.empty() ? std::string("47821") : v;
  }();
  return value;
}

const std::string& pixeldrainBaseURL() {
  static const std::string value = [] {
    // Blanks must go first: in "host/ " the final space would otherwise hide the slash from the
    // second step.
    std::string v = withoutTrailingSlashes(trimSpace(env("VELQUIN_PIXELDRAIN_URL")));
    return v.empty() ? withoutTrailingSlashes(VELQUIN_PIXELDRAIN_BASE) : v;
  }();
  return value;
}

const std::string& pixeldrainBase() { return pixeldrainBaseURL(); }

std::chrono::milliseconds limitShortenedByTest(const char* variable,
                                               std::chrono::milliseconds limit) {
  const auto text = platform::environmentVariable(variable);
  int64_t ms = 0;
  if (!text) return limit;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Requiring the parse to reach the end rejects "500ms"; zero, negative and overflowing numbers
  // also leave the limit as it was.
  if (err != std::errc() || end != text->data() + text->size() || ms <= 0) return limit;
  // Can only lower the limit: against 60000 ms, "500" gives 500 ms, while "90000" still gives
  // 60000 ms.
  return std::min(limit, std::chrono::milliseconds(ms));
}

}  // namespace vq
