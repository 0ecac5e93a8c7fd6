#include "json.h"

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

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1; past the last byte means the text was cut short.
    if (e.byte > text.size()) return Error::make("unexpected end of JSON input");
    const char c = text[e.byte == 0 ? 0 : e.byte - 1];
    return Error::make("invalid character " + quoted(std::string_view(&c, 1)) + " at offset " +
                       std::to_string(e.byte) + " in JSON input");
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

}  // namespace vq
