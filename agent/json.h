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
// names; valid UTF-8 is written as before. `JsonPieces` and
// `parseJSONExact` turn these escapes back into the bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// The plain JSON type, for readers that scan large documents with their own
// SAX handler (`Json` keeps member order at a linear cost per lookup).
using JsonTree = nlohmann::json;

// The error for text that stops being JSON at `byte` (counted from 1), as
// the parsers above report it.
Error jsonSyntaxError(std::string_view text, size_t byte);

// The characters of a document pulled in pieces from `fill`, for
// `JsonTree::sax_parse(pieces.begin(), pieces.end(), ...)`: a large document
// is parsed without being held whole. `fill` puts up to `n` bytes at `buf`
// and returns how many; 0 ends the document.
//
// The parser underneath knows neither exact texts nor numbers beyond a
// double, so the characters pass through a filter that keeps every offset:
// a string holding byte escapes reaches the parser as blanks of the same
// length, its bytes kept aside for `exactText`; a number too large for a
// double reaches it as 0.0 padded with blanks.
class JsonPieces {
 public:
  using Fill = std::function<size_t(char* buf, size_t n)>;
  explicit JsonPieces(Fill fill, size_t pieceSize = 256 * 1024);
  ~JsonPieces();

  // The SAX handler calls this for every key and every string value, in the
  // order it receives them: a text that held byte escapes gets its bytes.
  void exactText(std::string& text);

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    explicit iterator(JsonPieces* src = nullptr) : src_(src) {}
    const char& operator*() const { return src_->buf_[src_->pos_]; }
    iterator& operator++() {
      ++src_->pos_;
      return *this;
    }
    bool operator==(const iterator& o) const { return atEnd() == o.atEnd(); }

   private:
    bool atEnd() const { return src_ == nullptr || (src_->pos_ >= src_->len_ && !src_->ensure()); }
    JsonPieces* src_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  // What `jsonSyntaxError` says for a failure at `byte`, which is always in
  // the piece just read or past the end.
  Error syntaxError(size_t byte) const;

 private:
  class Filter;
  bool ensure();
  Fill fill_;
  std::unique_ptr<Filter> filter_;
  std::string raw_;
  std::string buf_;
  size_t len_ = 0, pos_ = 0;
  size_t offset_ = 0;  // of buf_[0] in the document
  size_t textsHanded_ = 0;
};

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
  const Error& error() const { return err_; }

 private:
  const Json* member(const char* key);
  void mismatch(const char* key, const Json& v, const char* want);
  const Json& obj_;
  Error err_;
};

}  // namespace vq
