#include "json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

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

// What the first byte of a UTF-8 sequence says: its length (0 when it
// starts none: a stray continuation byte or a byte never used) and the
// bounds of the second byte, which rule out overlong forms, surrogates and
// code points above U+10FFFF. Later bytes are continuation bytes.
struct UTF8Lead {
  size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

UTF8Lead utf8Lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF) {
    return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts `s`, 0 when there is
// none there (see `utf8Lead`, or a sequence cut short).
size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const UTF8Lead lead = utf8Lead(b(0));
  const size_t n = lead.length;
  if (n <= 1) return n;
  if (s.size() < n || b(1) < lead.lo || b(1) > lead.hi) return 0;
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character that stands for itself inside a string and needs no check.
bool isPlainInText(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// One document read in a single pass over its pieces, the handler called as
// each part ends. Open objects and arrays are kept on a list rather than
// the call stack: a document from a server may nest as deep as it likes.
class PieceReader {
 public:
  PieceReader(const JsonFill& fill, JsonHandler& handler, size_t pieceSize, size_t maxText)
      : fill_(fill),
        handler_(handler),
        buf_(std::max<size_t>(pieceSize, 1), '\0'),
        maxText_(maxText) {}

  Result<bool> read() {
    const bool whole = byteOrderMark() && document();
    if (fault_) return fault_;
    return whole;
  }

 private:
  // Whether a character is at hand, reading the next piece when needed.
  bool more() {
    if (pos_ < len_) return true;
    if (ended_) return false;
    offset_ += len_;
    pos_ = 0;
    len_ = fill_(buf_.data(), buf_.size());
    ended_ = len_ == 0;
    return !ended_;
  }
  bool at(char c) { return more() && buf_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (more()) {
      const char c = buf_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // The text stops being JSON at the character at hand, or at its end.
  bool fault() {
    if (fault_) return false;  // the first fault (a text too long) stands
    fault_ = more() ? syntaxErrorAt(&buf_[pos_], offset_ + pos_ + 1) : syntaxErrorAt(nullptr, 0);
    return false;
  }
  // A UTF-8 text may start with a byte order mark, which is not part of it.
  bool byteOrderMark() { return !take('\xEF') || (take('\xBB') && take('\xBF')) || fault(); }

  bool document() {
    bool wantValue = true;
    for (;;) {
      if (wantValue) {
        if (!value(wantValue)) return false;
        continue;
      }
      skipSpace();
      if (open_.empty()) return !more() || fault();
      const bool inObject = open_.back() == '{';
      if (take(',')) {
        if (inObject && !member()) return false;
        wantValue = true;
      } else if (take(inObject ? '}' : ']')) {
        open_.pop_back();
        if (!(inObject ? handler_.endObject() : handler_.endArray())) return false;
      } else {
        return fault();
      }
    }
  }

  // One value. An object or array with members stays open, and `wantValue`
  // says its first value is due; otherwise the value is complete.
  bool value(bool& wantValue) {
    wantValue = false;
    skipSpace();
    if (!more()) return fault();
    const char c = buf_[pos_];
    switch (c) {
      case '{':
      case '[': {
        ++pos_;
        const bool object = c == '{';
        if (!(object ? handler_.startObject() : handler_.startArray())) return false;
        skipSpace();
        if (take(object ? '}' : ']')) return object ? handler_.endObject() : handler_.endArray();
        open_.push_back(c);
        wantValue = true;
        return !object || member();
      }
      case '"':
        ++pos_;
        return text(text_, handler_.skipsText()) && handler_.text(text_);
      case 't':
        return literal("true") && handler_.boolean(true);
      case 'f':
        return literal("false") && handler_.boolean(false);
      case 'n':
        return literal("null") && handler_.null();
      default:
        return (c == '-' || isDigit(c)) ? number() : fault();
    }
  }

  // A member's name and the colon after it.
  bool member() {
    skipSpace();
    if (!take('"')) return fault();
    if (!text(key_)) return false;
    skipSpace();
    return (take(':') || fault()) && handler_.key(key_);
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (!take(c)) return fault();
    }
    return true;
  }

  // A string's contents after its opening quote, through the closing one.
  // Runs of plain characters are copied whole: most of a large document.
  // With `skip`, the text is checked but not kept (`out` stays empty).
  bool text(std::string& out, bool skip = false) {
    out.clear();
    for (;;) {
      if (!more()) return fault();
      const char* run = buf_.data() + pos_;
      const char* end = buf_.data() + len_;
      const char* p = run;
      while (p < end && isPlainInText(*p)) ++p;
      if (!skip) {
        if (out.size() + static_cast<size_t>(p - run) > maxText_) return tooLong();
        out.append(run, p);
      }
      pos_ += static_cast<size_t>(p - run);
      if (p == end) continue;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fault();
      if (!(c == '\\' ? escape(out) : utf8Sequence(out))) return false;
      if (skip) out.clear();
    }
  }

  bool tooLong() {
    fault_ = errJSONTextTooLong;
    return false;
  }

  // A character of more than one byte, each byte checked as it comes.
  bool utf8Sequence(std::string& out) {
    UTF8Lead lead = utf8Lead(static_cast<unsigned char>(buf_[pos_]));
    if (lead.length == 0) return fault();
    out += buf_[pos_++];
    for (size_t i = 1; i < lead.length; ++i) {
      if (!more()) return fault();
      const auto b = static_cast<unsigned char>(buf_[pos_]);
      if (b < lead.lo || b > lead.hi) return fault();
      out += buf_[pos_++];
      lead.lo = 0x80;
      lead.hi = 0xBF;
    }
    return true;
  }

  // An escape after its backslash. A trailing surrogate on its own,
  // U+DC80 to U+DCFF, is the byte 0x80 to 0xff (see `appendJSONString`).
  bool escape(std::string& out) {
    ++pos_;  // the backslash
    static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    if (!more()) return fault();
    if (const size_t k = from.find(buf_[pos_]); k != std::string_view::npos) {
      ++pos_;
      out += to[k];
      return true;
    }
    uint32_t cp = 0;
    if (!codePoint(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!take('\\')) return fault();
      if (!codePoint(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fault();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);
      return true;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fault();
    }
    appendUTF8(out, cp);
    return true;
  }

  // "u" and four hex digits.
  bool codePoint(uint32_t& cp) {
    if (!take('u')) return fault();
    for (int i = 0; i < 4; ++i) {
      if (!more()) return fault();
      const char c = buf_[pos_];
      const int digit = isDigit(c)               ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      if (digit < 0) return fault();
      cp = cp * 16 + static_cast<uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  bool digits() {
    const size_t before = number_.size();
    while (more() && isDigit(buf_[pos_])) {
      if (number_.size() >= maxText_) return tooLong();
      number_ += buf_[pos_++];
    }
    return number_.size() > before;
  }
  bool takeInto(char c) {
    if (!take(c)) return false;
    number_ += c;
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    number_.clear();
    takeInto('-');
    if (!takeInto('0') && !digits()) return fault();
    bool whole = true;
    if (takeInto('.')) {
      whole = false;
      if (!digits()) return fault();
    }
    if (takeInto('e') || takeInto('E')) {
      whole = false;
      if (!takeInto('+')) takeInto('-');
      if (!digits()) return fault();
    }
    return deliverNumber(whole);
  }

  bool deliverNumber(bool whole) {
    const char* first = number_.data();
    const char* last = first + number_.size();
    if (whole && number_[0] == '-') {
      int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return handler_.signedNumber(v);
    } else if (whole) {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return handler_.unsignedNumber(v);
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec != std::errc()) v = 0.0;  // beyond a double
    return handler_.realNumber(v);
  }

  const JsonFill& fill_;
  JsonHandler& handler_;
  std::string buf_;
  size_t len_ = 0, pos_ = 0;
  size_t offset_ = 0;  // of buf_[0] in the document
  bool ended_ = false;
  std::string open_;  // '{' and '[' of the objects and arrays still open
  std::string key_, text_, number_;
  size_t maxText_;
  Error fault_;
};

// Builds the tree of a document as `parseJSON` does; a repeated member
// name keeps the last value, in the first one's place.
class TreeBuilder : public JsonHandler {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool signedNumber(int64_t v) override { return put(v); }
  bool unsignedNumber(uint64_t v) override { return put(v); }
  bool realNumber(double v) override { return put(v); }
  bool text(std::string& v) override { return put(std::move(v)); }
  bool key(std::string& k) override {
    key_ = std::move(k);
    return true;
  }
  bool startObject() override { return open(Json::object()); }
  bool startArray() override { return open(Json::array()); }
  bool endObject() override { return close(); }
  bool endArray() override { return close(); }

 private:
  // Open values are only added to while nothing inside them is open, so
  // the pointers to them stay valid.
  Json& place(Json v) {
    if (open_.empty()) return root_ = std::move(v);
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return parent.back();
    }
    return parent[key_] = std::move(v);
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    open_.push_back(&place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

const Error errJSONTextTooLong = Error::make("a text or number in the JSON is too long");

JsonFill fillFromText(std::string_view text) {
  return [text](char* buf, size_t n) mutable {
    n = std::min(n, text.size());
    std::copy_n(text.data(), n, buf);
    text.remove_prefix(n);
    return n;
  };
}

Result<bool> readJSON(const JsonFill& fill, JsonHandler& handler, size_t pieceSize,
                      size_t maxText) {
  return PieceReader(fill, handler, pieceSize, maxText).read();
}

Result<Json> parseJSONExact(std::string_view text) {
  Json root;
  TreeBuilder builder(root);
  auto whole = readJSON(fillFromText(text), builder, std::min<size_t>(text.size() + 1, 64 * 1024));
  if (!whole) return whole.error();
  return root;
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

JsonFields& JsonFields::texts(const char* key, std::vector<std::string>& out) {
  const Json* v = member(key);
  if (v == nullptr) return *this;
  const bool allTexts = v->is_array() && std::all_of(v->begin(), v->end(),
                                                     [](const Json& e) { return e.is_string(); });
  if (!allTexts) {
    mismatch(key, *v, "a list of texts");
    return *this;
  }
  out.clear();
  for (const Json& e : *v) out.push_back(e.get<std::string>());
  return *this;
}

JsonFields& JsonFields::textMap(const char* key, std::map<std::string, std::string>& out) {
  const Json* v = member(key);
  if (v == nullptr) return *this;
  const bool allTexts = v->is_object() && std::all_of(v->begin(), v->end(),
                                                      [](const Json& e) { return e.is_string(); });
  if (!allTexts) {
    mismatch(key, *v, "an object of texts");
    return *this;
  }
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value().get<std::string>();
  return *this;
}

}  // namespace vq
