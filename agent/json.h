// The one JSON writer and reader.
//
// `Json` keeps the insertion order of object members, so a record writes its
// fields in declaration order; values that come from a map are inserted in
// key order (byte order) by the caller or taken from a `std::map`. Output
// escapes "<", ">" and "&" as \u003c, \u003e, \u0026 (and U+2028, U+2029),
// and replaces invalid UTF-8 with U+FFFD.
//
// Exact texts: a file name on Linux is any bytes, not always UTF-8. Where a
// text must come back as the same bytes (paths in the configuration, names
// in a container), `appendJSONString` writes each byte that is not part of
// valid UTF-8 as the escape of a code point reserved for it, U+DC80 to
// U+DCFF (0xDC00 + the byte, "\udcff" for 0xff), as other tools write such
// names; valid UTF-8 is written as before. `readJSON` and `parseJSONExact`
// turn these escapes back into the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vq {

using Json = nlohmann::ordered_json;

// Compact form, no line end.
std::string writeJSON(const Json& value);
// Two-space indented form, no line end after the closing brace.
std::string writeJSONIndented(const Json& value);
// One text as a JSON string, escaped as above and exact (bytes that are not
// valid UTF-8 as "\udc80" to "\udcff"): for writers that build a document
// directly instead of through a `Json` value.
void appendJSONString(std::string& out, std::string_view text);
// Adds a member without looking for one of the same name first: for keys
// known to be distinct (those of a std::map), where `Json`'s lookup would
// make building a large object quadratic.
void appendNewMember(Json& object, std::string key, Json value);
// Lenient parse: any JSON value; the error names what is wrong.
Result<Json> parseJSON(std::string_view text);
// As `parseJSON`, but texts come back exact: "\udc80" to "\udcff" not
// paired with a leading surrogate are the bytes 0x80 to 0xff. Numbers too
// large for a double read as 0.0 instead of failing the whole text.
Result<Json> parseJSONExact(std::string_view text);

// The error for text that stops being JSON at `byte` (counted from 1), as
// the parsers above report it.
Error jsonSyntaxError(std::string_view text, size_t byte);

// Receives the parts of a document from `readJSON` in document order;
// returning false stops the reading. Whole numbers below zero come as
// `signedNumber`, others as `unsignedNumber`; a number with a fraction or an
// exponent, or too large for 64 bits, comes as `realNumber` (0.0 when too
// large for a double).
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool signedNumber(int64_t v) = 0;
  virtual bool unsignedNumber(uint64_t v) = 0;
  virtual bool realNumber(double v) = 0;
  virtual bool text(std::string& v) = 0;
  virtual bool key(std::string& k) = 0;
  virtual bool startObject() = 0;
  virtual bool endObject() = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;
  // Whether the text value that comes next is dropped: it is then checked
  // but not kept, and `text` gets it empty (skipped members of any length).
  virtual bool skipsText() const { return false; }
};

// Puts up to `n` bytes of a document at `buf` and returns how many; 0 ends
// the document.
using JsonFill = std::function<size_t(char* buf, size_t n)>;

// A fill that hands out `text`, which must outlive it.
JsonFill fillFromText(std::string_view text);

// Reads one JSON document pulled in pieces from `fill`, for documents too
// large to hold whole or to build as a tree. Texts come back exact (as
// `parseJSONExact` reads them). True when the whole document was read,
// false when a `handler` call stopped it; the syntax error where the text
// stops being JSON, as `jsonSyntaxError` words it. A text, member name or
// number longer than `maxText` bytes is `errJSONTextTooLong`, so an endless
// one cannot exhaust memory.
extern const Error errJSONTextTooLong;
Result<bool> readJSON(const JsonFill& fill, JsonHandler& handler, size_t pieceSize = 256 * 1024,
                      size_t maxText = std::numeric_limits<size_t>::max());

// A text in double quotes with special characters escaped (%q).
std::string quoted(std::string_view text);

// The first JSON value of `text`; what follows it is not looked at.
Result<Json> parseFirstJSONValue(std::string_view text);

// Parses `text` as one JSON object; any other value is an error.
Result<Json> parseJSONObject(std::string_view text);

// Lenient reading of the members of a decoded object, as answers from the
// servers are read: a missing member or null leaves the target as it is
// (zero), unknown members are ignored, and a member of another type is an
// error (the first one is kept). Integers must be whole numbers in range.
class JsonFields {
 public:
  explicit JsonFields(const Json& obj) : obj_(obj) {}
  JsonFields& text(const char* key, std::string& out);
  JsonFields& integer(const char* key, int64_t& out);
  JsonFields& boolean(const char* key, bool& out);
  // A list of texts.
  JsonFields& texts(const char* key, std::vector<std::string>& out);
  // An object whose members are all texts.
  JsonFields& textMap(const char* key, std::map<std::string, std::string>& out);
  const Error& error() const { return err_; }

 private:
  const Json* member(const char* key);
  void mismatch(const char* key, const Json& v, const char* want);
  const Json& obj_;
  Error err_;
};

}  // namespace vq
