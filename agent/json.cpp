#include "json.h"

#include <algorithm>
#include <cstdint>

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

void appendJSONString(std::string& out, std::string_view text) {
  // Plain text needs no escaping: the common case, without a detour.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += writeJSON(Json(std::string(text)));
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

JsonPieces::JsonPieces(Fill fill, size_t pieceSize)
    : fill_(std::move(fill)), buf_(pieceSize, '\0') {}

bool JsonPieces::ensure() {
  if (pos_ < len_) return true;
  offset_ += len_;
  pos_ = 0;
  len_ = fill_(buf_.data(), buf_.size());
  return len_ > 0;
}

Error JsonPieces::syntaxError(size_t byte) const {
  const size_t i = byte == 0 ? 0 : byte - 1;
  const bool inPiece = i >= offset_ && i < offset_ + len_;
  return syntaxErrorAt(inPiece ? &buf_[i - offset_] : nullptr, byte);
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
