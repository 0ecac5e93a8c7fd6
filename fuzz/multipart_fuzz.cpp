// Fuzzes the reference server's multipart form reader. The first byte picks
// a piece size, the second the length of the Content-Type value that
// follows; the rest is the body. Read in those pieces the form gives the
// same verdict, fields, file name and file content as read whole, and it
// keeps within its limits.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "multipart.h"

namespace {

using vqfuzz::check;

constexpr vqd::FormLimits limits{64, 4};

struct Outcome {
  bool accepted = true;
  bool finished = false;
  int fileParts = 0;
  std::string files;
  std::string content;
  std::map<std::string, std::string> fields;
};

Outcome readForm(const std::string& boundary, std::string_view body, size_t pieceSize) {
  Outcome out;
  vqd::FormReader form(
      boundary, limits,
      [&](const std::string& filename) {
        ++out.fileParts;
        out.files += filename + '\n';
        return true;
      },
      [&](const char* data, size_t n) {
        out.content.append(data, n);
        return true;
      });
  for (size_t at = 0; at < body.size() && out.accepted; at += pieceSize) {
    out.accepted = form.feed(body.data() + at, std::min(pieceSize, body.size() - at));
  }
  out.finished = form.finish();
  out.fields = form.fields();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Input in(data, size);
  const size_t pieceSize = in.byte() % 64 + 1;
  const auto type = in.take(in.byte());
  const auto rest = in.rest();
  const auto boundary =
      vqd::formBoundary(std::string_view(reinterpret_cast<const char*>(type.data()), type.size()));
  if (!boundary) return 0;
  check(!boundary->empty() && boundary->size() <= 70, "a boundary outside 1..70 bytes");
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());

  const Outcome whole = readForm(*boundary, body, std::max<size_t>(body.size(), 1));
  const Outcome pieces = readForm(*boundary, body, pieceSize);
  check(whole.accepted == pieces.accepted, "the verdict depends on the pieces");
  check(whole.finished == pieces.finished, "the end of the form depends on the pieces");
  check(!whole.finished || whole.accepted, "a refused form finished");
  check(whole.content.size() <= body.size(), "more file content than body");
  if (!whole.accepted) return 0;
  check(whole.files == pieces.files && whole.fileParts == pieces.fileParts,
        "the file part depends on the pieces");
  check(whole.content == pieces.content, "the file content depends on the pieces");
  check(whole.fields == pieces.fields, "the fields depend on the pieces");
  check(whole.fields.size() <= limits.fieldCount, "more fields than the limit");
  for (const auto& [name, value] : whole.fields) {
    check(value.size() <= limits.fieldBytes, "a field over the limit");
  }
  check(whole.fileParts <= 1, "a second file part was taken");
  return 0;
}
