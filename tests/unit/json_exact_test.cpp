// Exact texts in JSON: bytes that are not UTF-8 written as U+DC80..U+DCFF
// escapes and read back as the same bytes; valid text written as before.
#include <gtest/gtest.h>

#include "json.h"

namespace vq {
namespace {

// Wraps the appending writer so that a test can compare the quoted text as a value.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJSONString(out, text);
  return out;
}

// A failed parse and a value of another type both come back as errors, so callers can expect a
// refusal as well as a text.
Result<std::string> readBack(const std::string& json) {
  auto v = parseJSONExact(json);
  if (!v) return v.error();
  if (!v->is_string()) return Error::make("not a string");
  return v->get<std::string>();
}

// All of these are valid UTF-8, with characters of one to four bytes, so no reserved escape may
// appear. The output must equal that of `writeJSON`, and the exact reader must give the input
// back.
TEST(JsonExact, ValidTextIsWrittenAsTheGeneralWriterDoes) {
  const std::string texts[] = {
      "",
      "plain",
      "a&b<c>",
      "caf\xc3\xa9",
      "line\nbreak\t\"q\"\\",
      "\x01",
      "sep\u2028x\u2029",
      "\xf0\x9f\x92\x80",
      "\xef\xbf\xbf",
      "\xf4\x8f\xbf\xbf",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(jsonString(text), writeJSON(Json(text))) << text;
    auto back = readBack(jsonString(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, text);
  }
}

TEST(JsonExact, BytesOutsideUtf8RoundTrip) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"\xff\xfe", R"("\udcff\udcfe")"},
      {"lone-\xc3", R"("lone-\udcc3")"},
      {"\xc3(caf\xc3\xa9)", R"j("\udcc3(café)")j"},
      {"overlong-\xc0\x80", R"("overlong-\udcc0\udc80")"},
      {"surrogate-\xed\xa0\x80", R"("surrogate-\udced\udca0\udc80")"},
      {"cut-\xf0\x9f\x98", R"("cut-\udcf0\udc9f\udc98")"},
      {"above-\xf4\x90\x80\x80", R"("above-\udcf4\udc90\udc80\udc80")"},
      {"stray-\x80&<", R"("stray-\udc80\u0026\u003c")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.json);
    auto back = readBack(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, c.text) << c.json;
  }
}

TEST(JsonExact, ReaderTellsByteEscapesFromOtherText) {
  struct Case {
    std::string json;
    std::optional<std::string> text;  // absent: not JSON
  };
  const Case cases[] = {
      {R"("\ud83d\udc80")", "\xf0\x9f\x92\x80"},  // a pair is a character
      {R"("\uDCFF\uDc80")", "\xff\x80"},          // hex in either case
      {R"("\\udc80")", "\\udc80"},                // an escaped backslash, then text
      {R"("\udc80\u00e9\n")", "\x80\xc3\xa9\n"},  // other escapes beside one
      {R"("\udc7f")", std::nullopt},              // not one of the reserved code points
      {R"("\ud83d\udc80\udc80")", "\xf0\x9f\x92\x80\x80"},
      {R"("\ud83d")", std::nullopt},
      {"\"\\udc80\x01\"", std::nullopt},  // control character
      {R"("\udc80)", std::nullopt},       // cut short
  };
  for (const Case& c : cases) {
    auto back = readBack(c.json);
    if (!c.text) {
      EXPECT_FALSE(back) << c.json;
      continue;
    }
    ASSERT_TRUE(back) << c.json << ": " << back.error().message();
    EXPECT_EQ(*back, *c.text) << c.json;
  }
}

TEST(JsonExact, KeysAndValuesInDocumentOrder) {
  auto v = parseJSONExact(
      R"({"\udcff": "a\udcfe", "plain": ["\udcc3", "x", {"k\udc80": 1e400}], "n": -2E+999})");
  ASSERT_TRUE(v) << v.error().message();
  // Keys are decoded as values are, so look-ups use the raw bytes.
  EXPECT_EQ(v->at("\xff"), "a\xfe");
  EXPECT_EQ(v->at("plain")[0], "\xc3");
  EXPECT_EQ(v->at("plain")[1], "x");
  EXPECT_TRUE(v->at("plain")[2].at("k\x80").is_number_float()) << "too large: read as 0.0";
  // Negative zero compares equal to 0.0, so this does not pin the sign.
  EXPECT_EQ(v->at("n"), 0.0);
}

// Numbers: only ones beyond a double change; malformed ones stay faults.
TEST(JsonExact, NumbersBeyondADouble) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"[1e400]", true},   {"[-1e400]", true},
      {"[1e-400]", true},  {"[12345678901234567890]", true},
      {"[01e400]", false}, {"[1.e400]", false},
      {"[1e400x]", false}, {"[--1e400]", false},
      {"[1e400", false},   {"{\"a\":1e400}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(parseJSONExact(c.json)), c.ok) << c.json;
  }
  // Both numbers are five characters long, so "x" sits at offset 7 in each text. Equal messages
  // show that handling the huge number does not shift the reported position.
  auto bad = parseJSONExact("[1e400 x]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), parseJSON("[1.0e0 x]").error().message())
      << "offsets and characters are those of the text as written";
}

}  // namespace
}  // namespace vq
