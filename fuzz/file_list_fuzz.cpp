// Fuzzes the reader of the server's list of backups. The first byte picks
// the size of the pieces the answer arrives in; the rest is the answer.
// Whatever the pieces, the outcome is the same; a list that is read is,
// where the general parser reads the text too, the JSON array (or null) it
// sees, entry for entry; entries keep the reader's bounds; a refusal has a
// sentence.
#include <cstdint>
#include <string>

#include "client.h"
#include "fuzz_input.h"
#include "json.h"

namespace {

using vqfuzz::check;

vq::Result<std::vector<vq::RemoteFile>> readInPieces(std::span<const uint8_t> body, size_t step) {
  vqfuzz::BytesReader src(body, step);
  return vq::readFileList(src);
}

bool sameFiles(const std::vector<vq::RemoteFile>& a, const std::vector<vq::RemoteFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Title != b[i].Title || a[i].SizeBytes != b[i].SizeBytes ||
        a[i].Encrypted != b[i].Encrypted) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Input in(data, size);
  const size_t step = 1 + in.byte() % 64;
  const std::span<const uint8_t> body = in.rest();

  const auto whole = readInPieces(body, body.size());
  const auto pieces = readInPieces(body, step);
  check(whole.ok() == pieces.ok(), "the pieces changed the outcome");
  if (!whole) {
    check(!whole.error().message().empty(), "a refusal without a sentence");
    check(whole.error().message() == pieces.error().message(), "the pieces changed the sentence");
    return 0;
  }
  check(sameFiles(*whole, *pieces), "the pieces changed the list");
  for (const vq::RemoteFile& f : *whole) {
    check(f.ID.size() <= vq::listMaxIDBytes, "identifier past its bound");
    check(f.Title.size() <= vq::listMaxTitleBytes, "title past its bound");
  }
  // The general parser takes a NUL byte for the end of the text, and
  // refuses a number past a double's range (which the list reader skips in
  // a member it does not want): such texts are not compared.
  const std::string_view doc(reinterpret_cast<const char*>(body.data()), body.size());
  if (doc.find('\0') != std::string_view::npos) return 0;
  vq::Json general;
  try {
    general = vq::Json::parse(doc);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  check(general.is_null() || general.is_array(), "a list read from something else");
  check(general.is_null() ? whole->empty() : whole->size() == general.size(),
        "entries lost or made");
  return 0;
}
