// A multipart/form-data body read as it arrives.
//
// Terms:
// - boundary: from the Content-Type header; each part starts after a line
//   "--boundary" and the form ends with "--boundary--". Bytes before the
//   first boundary (preamble) and after the last (epilogue) are ignored.
// - part: headers, of which only Content-Disposition's "name" and
//   "filename" count, then content up to the CRLF before the next boundary.
// - form: the part named "file" is the one file, streamed to a callback;
//   every other part without a filename is a short text field, and parts
//   with a filename under another name are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vqd {

// The boundary of a "multipart/form-data" Content-Type, quoted or not;
// nothing for another type or a boundary that is missing or too long.
std::optional<std::string> formBoundary(std::string_view contentType);

// Splits a multipart body into parts. Content reaches `onData` in pieces as
// it arrives, never more than what was fed plus a boundary's length.
class MultipartParser {
 public:
  struct Part {
    std::string name, filename;
  };
  // Either callback answers false to stop the parse (refused).
  std::function<bool(const Part&)> onPart;
  std::function<bool(const char* data, size_t n)> onData;

  explicit MultipartParser(std::string_view boundary);

  // The next bytes of the body; false once the body is malformed or a
  // callback refused, and for every call after.
  bool feed(const char* data, size_t n);
  // At the end of the body: true when the closing boundary was seen.
  bool finish() const { return state_ == State::done; }

 private:
  enum class State { preamble, afterBoundary, headers, content, done, failed };
  bool step();
  bool parseHeaderLine(std::string_view line);
  bool emit(size_t n);

  std::string delimiter_;  // CRLF "--" boundary
  std::string pending_;    // fed and not yet taken
  State state_ = State::preamble;
  size_t headerBytes_ = 0;
  Part part_;
};

struct FormLimits {
  size_t fieldBytes = 4096;
  size_t fieldCount = 32;
};

// A form: text fields kept here, the file part handed on.
class FormReader {
 public:
  // `onFile` starts the file part (false refuses it); `onFileData` takes its
  // content.
  FormReader(std::string_view boundary, FormLimits limits,
             std::function<bool(const std::string& filename)> onFile,
             std::function<bool(const char* data, size_t n)> onFileData);

  // As `MultipartParser::feed`; also false for a second file part, a field
  // over the limit or too many fields.
  bool feed(const char* data, size_t n) { return parser_.feed(data, n); }
  bool finish() const { return parser_.finish(); }
  std::map<std::string, std::string>& fields() { return fields_; }

 private:
  MultipartParser parser_;
  FormLimits limits_;
  std::map<std::string, std::string> fields_;
  enum class Into { file, field, nothing } into_ = Into::nothing;
  std::string* field_ = nullptr;
  bool seenFile_ = false;
};

}  // namespace vqd
