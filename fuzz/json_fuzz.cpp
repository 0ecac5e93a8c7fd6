// Fuzzes the streaming JSON reader. The first byte picks a piece size; the
// rest is the document. Read in those pieces it gives the same parts and
// the same verdict as read whole, and every document the general parser
// takes it takes too, with the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "json.h"

namespace {

using vqfuzz::check;

// Every part a reading hands over, as text.
struct PartLog : vq::JsonHandler {
  std::string log;
  bool note(std::string_view part) {
    log += part;
    log += '\n';
    return true;
  }
  bool null() override { return note("null"); }
  bool boolean(bool v) override { return note(v ? "true" : "false"); }
  bool signedNumber(int64_t v) override { return note("i" + std::to_string(v)); }
  bool unsignedNumber(uint64_t v) override { return note("u" + std::to_string(v)); }
  bool realNumber(double v) override { return note("r" + std::to_string(v)); }
  bool text(std::string& v) override { return note("s" + v); }
  bool key(std::string& k) override { return note("k" + k); }
  bool startObject() override { return note("{"); }
  bool endObject() override { return note("}"); }
  bool startArray() override { return note("["); }
  bool endArray() override { return note("]"); }
};

std::string readInPieces(std::string_view doc, size_t pieceSize) {
  PartLog parts;
  auto whole = vq::readJSON(vq::fillFromText(doc), parts, pieceSize);
  check(!whole || *whole, "a reading that was never told to stop stopped");
  return parts.log + (whole ? "ok" : whole.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Input in(data, size);
  const size_t pieceSize = 1 + in.byte() % 17;
  const auto rest = in.rest();
  const std::string_view doc(reinterpret_cast<const char*>(rest.data()), rest.size());

  check(readInPieces(doc, pieceSize) == readInPieces(doc, doc.size() + 1),
        "pieces read otherwise than the whole text");

  // The general parser takes a NUL byte for the end of the text, which
  // JSON does not: such texts are not compared.
  if (doc.find('\0') != std::string_view::npos) return 0;
  bool accepted = false;
  try {
    accepted = vq::Json::accept(doc);
  } catch (const nlohmann::json::exception&) {
  }
  if (accepted) {
    auto exact = vq::parseJSONExact(doc);
    check(exact.ok(), "a document the general parser takes was refused");
    vq::Json general;
    try {
      general = vq::Json::parse(doc);
    } catch (const nlohmann::json::exception&) {
      return 0;  // a number the general parser cannot hold
    }
    check(*exact == general, "a value read otherwise than the general parser reads it");
  }
  return 0;
}
