#include "json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>

namespace vq {
namespace {

// Structural JSON never contains these bytes outside strings, so escaping
// them over the whole output only touches string contents.
std::string escapeHTMLAndSeparators(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const Json& value, int indent) {
  return escapeHTMLAndSeparators(
      value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

std::string writeJSON(const Json& value) { return dump(value, -1); }

std::string writeJSONIndented(const Json& value) { return dump(value, 2); }

void appendNewMember(Json& object, std::string key, Json value) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts `s`, 0 when the first
// byte does not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!isContinuation(b(i))) return 0;
  }
  return n;
}

// Valid UTF-8 text as a JSON string's contents, escaped as `writeJSON` does.
void appendEscapedRun(std::string& out, std::string_view run) {
  const std::string quotedRun = writeJSON(Json(std::string(run)));
  out.append(quotedRun, 1, quotedRun.size() - 2);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  // Plain text needs no escaping: the common case, without a detour.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  out += '"';
  if (plain) {
    out += text;
    out += '"';
    return;
  }
  static const char* hex = "0123456789abcdef";
  size_t run = 0;  // start of the valid text not yet written
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceLength(text.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    appendEscapedRun(out, text.substr(run, i - run));
    const auto byte = static_cast<unsigned char>(text[i]);
    out += "\\udc";
    out += hex[byte >> 4];
    out += hex[byte & 15];
    run = ++i;
  }
  appendEscapedRun(out, text.substr(run));
  out += '"';
}

namespace {

// `at` is the character at `byte` (counted from 1), or null past the end.
Error syntaxErrorAt(const char* at, size_t byte) {
  if (at == nullptr) return Error::make("unexpected end of JSON input");
  return Error::make("invalid character " + quoted(std::string_view(at, 1)) + " at offset " +
                     std::to_string(byte) + " in JSON input");
}

}  // namespace

Error jsonSyntaxError(std::string_view text, size_t byte) {
  // Past the last byte means the text was cut short.
  const size_t i = byte == 0 ? 0 : byte - 1;
  return syntaxErrorAt(i < text.size() ? &text[i] : nullptr, byte);
}

namespace {

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (s.size() < at + 4) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  if (ec != std::errc() || end != s.data() + at + 4) return std::nullopt;
  return v;
}

void appendUTF8(std::string& out, uint32_t cp) {
  const auto put = [&](uint32_t v) { out += static_cast<char>(v); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// The bytes of a JSON string's contents that hold byte escapes (U+DC80 to
// U+DCFF not after a leading surrogate). Absent when there are none, and
// when the contents are not valid JSON: the parser then reads them itself
// and reports the fault where it is.
std::optional<std::string> decodeByteEscapes(std::string_view s) {
  std::string out;
  bool byteEscapes = false;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x20) return std::nullopt;
    if (s[i] != '\\') {
      const size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) return std::nullopt;
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (i + 1 == s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    if (const size_t k = from.find(e); k != std::string_view::npos) {
      out += to[k];
      continue;
    }
    if (e != 'u') return std::nullopt;
    std::optional<uint32_t> cp = hex4(s, i);
    if (!cp) return std::nullopt;
    i += 4;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      const std::optional<uint32_t> low = s.substr(i, 2) == "\\u" ? hex4(s, i + 2) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      i += 6;
      cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    } else if (*cp >= 0xDC80 && *cp <= 0xDCFF) {
      out += static_cast<char>(*cp - 0xDC00);
      byteEscapes = true;
      continue;
    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
      return std::nullopt;
    }
    appendUTF8(out, *cp);
  }
  if (!byteEscapes) return std::nullopt;
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is one JSON number (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && !(++i, digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool beyondDouble(std::string_view number) {
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  return ec == std::errc::result_out_of_range && end == number.data() + number.size();
}

}  // namespace

// Passes the characters on unchanged except for strings with byte escapes
// and numbers beyond a double (see JsonPieces), which it holds until they
// end: the parser sees each with its length unchanged.
class JsonPieces::Filter {
 public:
  // Runs of characters that change nothing are copied whole: a large
  // configuration is mostly such runs.
  void feed(std::string_view in, std::string& out) {
    size_t i = 0;
    while (i < in.size()) {
      switch (state_) {
        case State::between: {
          const size_t run = runUntil(in, i, [](char c) { return startsValue(c); });
          out.append(in.data() + i, run);
          i += run;
          if (i < in.size()) between(in[i++], out);
          break;
        }
        case State::text: {
          const size_t run = runUntil(in, i, [](char c) { return c == '"' || c == '\\'; });
          held_.append(in.data() + i, run);
          i += run;
          if (i == in.size()) break;
          if (in[i++] == '"') {
            endText(out);
            out += '"';
            state_ = State::between;
          } else {
            held_ += '\\';
            state_ = State::escape;
          }
          break;
        }
        case State::escape:
          held_ += in[i++];
          state_ = State::text;
          break;
        case State::number: {
          const char c = in[i++];
          if (isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
            held_ += c;
          } else {
            endNumber(out);
            between(c, out);
          }
          break;
        }
      }
    }
  }

  // The end of the document: what is held goes out as it came.
  void finish(std::string& out) {
    if (state_ == State::number) {
      endNumber(out);
    } else if (state_ != State::between) {
      out += held_;  // a string cut short
    }
    held_.clear();
    state_ = State::between;
  }

  // Texts with byte escapes: (index among all texts, bytes), in order.
  std::deque<std::pair<size_t, std::string>> exact;

 private:
  enum class State { between, text, escape, number };

  static bool startsValue(char c) { return c == '"' || c == '-' || isDigit(c); }

  // How many characters from `from` on come before the first that `stop` takes.
  template <class Stop>
  static size_t runUntil(std::string_view in, size_t from, Stop stop) {
    size_t end = from;
    while (end < in.size() && !stop(in[end])) ++end;
    return end - from;
  }

  void between(char c, std::string& out) {
    if (startsValue(c)) {
      held_.clear();
      if (c == '"') {
        out += c;
        state_ = State::text;
        return;
      }
      held_ += c;
      state_ = State::number;
      return;
    }
    out += c;
  }

  void endText(std::string& out) {
    const size_t index = texts_++;
    std::optional<std::string> bytes;
    if (held_.find('\\') != std::string::npos) bytes = decodeByteEscapes(held_);
    if (!bytes) {
      out += held_;
      return;
    }
    out.append(held_.size(), ' ');
    exact.emplace_back(index, std::move(*bytes));
  }

  void endNumber(std::string& out) {
    if (isJSONNumber(held_) && beyondDouble(held_)) {
      out += "0.0";
      out.append(held_.size() - 3, ' ');  // "1e309" is the shortest
    } else {
      out += held_;
    }
    state_ = State::between;
  }

  State state_ = State::between;
  std::string held_;  // the contents of a string or a number so far
  size_t texts_ = 0;
};

JsonPieces::JsonPieces(Fill fill, size_t pieceSize)
    : fill_(std::move(fill)), filter_(std::make_unique<Filter>()), raw_(pieceSize, '\0') {}

JsonPieces::~JsonPieces() = default;

bool JsonPieces::ensure() {
  if (pos_ < len_) return true;
  offset_ += len_;
  pos_ = 0;
  buf_.clear();
  // The filter may hold a whole string back: read until something comes out.
  while (buf_.empty()) {
    const size_t n = fill_(raw_.data(), raw_.size());
    if (n == 0) {
      filter_->finish(buf_);
      break;
    }
    filter_->feed(std::string_view(raw_.data(), n), buf_);
  }
  len_ = buf_.size();
  return len_ > 0;
}

void JsonPieces::exactText(std::string& text) {
  const size_t index = textsHanded_++;
  auto& exact = filter_->exact;
  if (!exact.empty() && exact.front().first == index) {
    text = std::move(exact.front().second);
    exact.pop_front();
  }
}

Error JsonPieces::syntaxError(size_t byte) const {
  const size_t i = byte == 0 ? 0 : byte - 1;
  const bool inPiece = i >= offset_ && i < offset_ + len_;
  return syntaxErrorAt(inPiece ? &buf_[i - offset_] : nullptr, byte);
}

namespace {

// The tree builder of the parser, with every text made exact.
class ExactTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  ExactTreeBuilder(Json& tree, JsonPieces& pieces)
      : json_sax_dom_parser(tree, false), pieces_(pieces) {}
  bool string(string_t& s) {
    pieces_.exactText(s);
    return json_sax_dom_parser::string(s);
  }
  bool key(string_t& s) {
    pieces_.exactText(s);
    return json_sax_dom_parser::key(s);
  }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    errorAt = byte;
    return false;
  }
  size_t errorAt = 0;

 private:
  JsonPieces& pieces_;
};

}  // namespace

Result<Json> parseJSONExact(std::string_view text) {
  JsonPieces pieces(
      [&](char* buf, size_t n) {
        n = std::min(n, text.size());
        std::copy_n(text.data(), n, buf);
        text.remove_prefix(n);
        return n;
      },
      std::min<size_t>(text.size() + 1, 64 * 1024));
  Json root;
  ExactTreeBuilder builder(root, pieces);
  try {
    if (Json::sax_parse(pieces.begin(), pieces.end(), &builder)) return root;
  } catch (const nlohmann::json::exception&) {
    return Error::make("number out of range in JSON input");
  }
  return pieces.syntaxError(builder.errorAt);
}

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return jsonSyntaxError(text, e.byte);
  } catch (const nlohmann::json::exception&) {
    // The parser also throws for numbers it cannot hold (1E400).
    return Error::make("number out of range in JSON input");
  }
}

std::string quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<Json> parseFirstJSONValue(std::string_view text) {
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, /*allow_exceptions=*/false);
  try {
    // Not strict: the parse stops after the first value.
    if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/false) ||
        sax.is_errored()) {
      return Error::make("malformed JSON");
    }
  } catch (const nlohmann::json::exception&) {
    return Error::make("number out of range in JSON input");
  }
  return value;
}

Result<Json> parseJSONObject(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return v.error();
  if (!v->is_object()) {
    return Error::make(std::string("json: cannot decode ") + v->type_name() + " as an object");
  }
  return v;
}

const Json* JsonFields::member(const char* key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::mismatch(const char* key, const Json& v, const char* want) {
  err_ = Error::make(std::string("json: cannot decode ") + v.type_name() + " in " + quoted(key) +
                     " as " + want);
}

JsonFields& JsonFields::text(const char* key, std::string& out) {
  if (const Json* v = member(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, *v, "text");
    }
  }
  return *this;
}

JsonFields& JsonFields::integer(const char* key, int64_t& out) {
  if (const Json* v = member(key)) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        mismatch(key, *v, "a 64-bit integer");
      } else {
        out = static_cast<int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      mismatch(key, *v, "a 64-bit integer");
    }
  }
  return *this;
}

JsonFields& JsonFields::boolean(const char* key, bool& out) {
  if (const Json* v = member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, *v, "a boolean");
    }
  }
  return *this;
}

}  // namespace vq
