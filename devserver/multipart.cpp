/*
 * Cuts a multipart body into parts while it arrives, in chunks that may split it anywhere. `feed`
 * appends to `pending_` and `step` moves through the states, consuming what is certain and keeping
 * a tail that could still begin a delimiter. Header lines fill `part_`, a blank line reports it
 * through `onPart`, and content follows through `onData`. `FormReader` supplies those two
 * callbacks and sends content to the file callback, a field or nowhere, as its latest `onPart`
 * decided.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

namespace vqd {
namespace {

// Longer part headers, or a longer line after a boundary, are malformed.
constexpr size_t maxPartHeaderBytes = 16 * 1024;
constexpr size_t maxBoundaryLineBytes = 1024;
constexpr size_t maxBoundaryLength = 70;

std::string lower(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value: lowercase names, with
// quoted values unquoted. Nothing when a quoted value does not end.
std::optional<std::map<std::string, std::string>> headerParams(std::string_view v) {
  std::map<std::string, std::string> out;
  const size_t semi = v.find(';');
  // No parameters is an empty map, unlike the empty optional for an unclosed quote.
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    v = trim(v);
    const size_t end = v.find_first_of("=;");
    const std::string key = lower(trim(v.substr(0, end)));
    // A parameter without "=" is skipped.
    if (end == std::string_view::npos || v[end] == ';') {
      v = end == std::string_view::npos ? std::string_view() : v.substr(end + 1);
      continue;
    }
    v = trim(v.substr(end + 1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash gives way to the character after it, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return std::nullopt;
      v.remove_prefix(i + 1);
      // Whatever stands between the closing quote and the next ";" is dropped.
      const size_t next = v.find(';');
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    } else {
      const size_t next = v.find(';');
      value = std::string(trim(v.substr(0, next)));
      v = next == std::string_view::npos ? std::string_view() : v.substr(next + 1);
    }
    // A repeated name keeps its last value.
    out[key] = std::move(value);
  }
  return out;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (lower(type) != "multipart/form-data") return std::nullopt;
  const auto params = headerParams(contentType);
  if (!params) return std::nullopt;
  const auto it = params->find("boundary");
  if (it == params->end() || it->second.empty() || it->second.size() > maxBoundaryLength) {
    return std::nullopt;
  }
  return it->second;
}

MultipartParser::MultipartParser(std::string_view boundary)
    // The CRLF that starts every delimiter is taken as already seen before
    // the first one, which may open the body.
    : delimiter_("\r\n--" + std::string(boundary)), pending_("\r\n") {}

bool MultipartParser::feed(const char* data, size_t n) {
  if (state_ == State::failed) return false;
  // Bytes after the closing boundary are accepted and dropped.
  if (state_ == State::done) return true;
  pending_.append(data, n);
  if (!step()) {
    state_ = State::failed;
    pending_.clear();
    return false;
  }
  return true;
}

bool MultipartParser::emit(size_t n) { return n == 0 || onData(pending_.data(), n); }

// Takes from `pending_` what can be decided on; keeps what may still turn
// out to be the start of a delimiter.
bool MultipartParser::step() {
  // Counts the bytes consumed in this call. They are erased together when more input is needed or
  // content goes out, not line by line. `rest` is taken anew each turn because an erase
  // invalidates it.
  size_t taken = 0;
  const auto take = [&](size_t n) {
    taken += n;
    return true;
  };
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(taken);
    switch (state_) {
      case State::preamble:
      case State::content: {
        const size_t at = rest.find(delimiter_);
        // Without a match, all but the last delimiter length minus one bytes are safe. With the
        // delimiter CRLF "--X" (5 bytes) and 12 bytes waiting, 8 go out and 4 stay, since those 4
        // may be the start of a delimiter.
        const size_t safe = at != std::string_view::npos ? at
                            : rest.size() >= delimiter_.size()
                                ? rest.size() - (delimiter_.size() - 1)
                                : 0;
        // From here `rest` may point at moved bytes, so just the numbers `at` and `safe` are used.
        if (state_ == State::content) {
          // The bytes go out from the front of `pending_`.
          pending_.erase(0, taken);
          taken = 0;
          if (!emit(safe)) return false;
        }
        take(safe);
        if (at == std::string_view::npos) {
          pending_.erase(0, taken);
          return true;
        }
        take(delimiter_.size());
        state_ = State::afterBoundary;
        break;
      }
      case State::afterBoundary: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (rest.size() < 2) {
          pending_.erase(0, taken);
          return true;
        }
        if (rest.substr(0, 2) == "--") {
          state_ = State::done;
          pending_.clear();
          return true;
        }
        const size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          if (rest.size() > maxBoundaryLineBytes) return false;
          pending_.erase(0, taken);
          return true;
        }
        // Spaces and tabs may follow the boundary on its line; anything else is malformed.
        if (!trim(rest.substr(0, eol)).empty()) return false;
        take(eol + 2);
        state_ = State::headers;
        // Each part starts with a fresh header budget and no name from the part before.
        headerBytes_ = 0;
        part_ = {};
        break;
      }
      case State::headers: {
        const size_t eol = rest.find("\r\n");
        // An unfinished line counts towards the limit but is not added to `headerBytes_`, because
        // it will be measured again with the next bytes.
        if (headerBytes_ + (eol == std::string_view::npos ? rest.size() : eol) >
            maxPartHeaderBytes) {
          return false;
        }
        if (eol == std::string_view::npos) {
          pending_.erase(0, taken);
          return true;
        }
        headerBytes_ += eol + 2;
        const std::string_view line = rest.substr(0, eol);
        // `line` stays valid after this, as taking bytes moves a counter and erases nothing.
        take(eol + 2);
        if (line.empty()) {
          if (!onPart(part_)) return false;
          state_ = State::content;
        } else if (!parseHeaderLine(line)) {
          return false;
        }
        break;
      }
      case State::done:
      case State::failed:
        return state_ == State::done;
    }
  }
}

bool MultipartParser::parseHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // Other headers need a colon with something before it, and are then ignored.
  if (lower(trim(line.substr(0, colon))) != "content-disposition") return true;
  const auto params = headerParams(line.substr(colon + 1));
  if (!params) return false;
  if (auto it = params->find("name"); it != params->end()) part_.name = it->second;
  if (auto it = params->find("filename"); it != params->end()) part_.filename = it->second;
  return true;
}

FormReader::FormReader(std::string_view boundary, FormLimits limits,
                       std::function<bool(const std::string&)> onFile,
                       std::function<bool(const char*, size_t)> onFileData)
    : parser_(boundary), limits_(limits) {
  // The callbacks capture `this`, so a `FormReader` must stay at the address where it was built.
  parser_.onPart = [this, onFile = std::move(onFile)](const MultipartParser::Part& p) {
    if (p.name == "file") {
      if (seenFile_) return false;  // one file per form
      seenFile_ = true;
      into_ = Into::file;
      return onFile(p.filename);
    }
    if (!p.filename.empty()) {
      into_ = Into::nothing;
      return true;
    }
    // A repeated name adds no entry, so it is accepted even when the form is at its limit.
    if (fields_.size() >= limits_.fieldCount && !fields_.count(p.name)) return false;
    // Map entries do not move when others are added, so the pointer holds while content arrives.
    // Clearing makes the last part of a name win.
    field_ = &fields_[p.name];
    field_->clear();
    into_ = Into::field;
    return true;
  };
  parser_.onData = [this, onFileData = std::move(onFileData)](const char* data, size_t n) {
    switch (into_) {
      case Into::file:
        return onFileData(data, n);
      case Into::field:
        // Checked before appending: with a limit of 4096, a field of exactly 4096 bytes passes and
        // one more byte ends the parse.
        if (field_->size() + n > limits_.fieldBytes) return false;
        field_->append(data, n);
        return true;
      case Into::nothing:
        return true;
    }
    return true;
  };
}

}  // namespace vqd
