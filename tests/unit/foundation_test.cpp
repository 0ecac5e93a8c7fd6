// The shared helpers: error chains, the JSON writer, RFC 3339 times, base-64.
#include <gtest/gtest.h>

#include "encoding.h"
#include "error.h"
#include "json.h"
#include "timeutil.h"

namespace vq {
namespace {

TEST(Error, ChainIdentityAndTypedCause) {
  static const Error fixed = Error::make("direct upload isn't available for this account");
  const Error same_text = Error::make(fixed.message());
  // Prefixes are added from the inside out, so the outermost one comes first in the message. The
  // original error stays in the chain, and is() still finds it through both layers.
  const Error wrapped = Error::prefixed("upload", Error::prefixed("step", fixed));

  EXPECT_TRUE(wrapped.is(fixed));
  EXPECT_FALSE(same_text.is(fixed)) << "identity, not text, decides";
  EXPECT_EQ(wrapped.message(), "upload: step: direct upload isn't available for this account");
  // A default Error means "no error" and converts to false. Two such values count as the same, but
  // none of them matches a real failure.
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().is(Error()));
  EXPECT_FALSE(Error().is(fixed));

  // A caller that needs more than text derives from ErrorRep and gets the object back with
  // errorAs, as done here with the status.
  struct StatusRep : ErrorRep {
    StatusRep() : ErrorRep("refused") {}
    int status = 507;
  };
  const Error typed(std::make_shared<StatusRep>());
  const Error outer = Error::wrap("outer", Error::wrap("middle", typed));
  // The typed cause lies under two wraps, so errorAs must search the chain and not just the
  // outermost error. The result is a pointer, null when no cause has that type, and has to be
  // checked before use.
  ASSERT_NE(errorAs<StatusRep>(outer), nullptr);
  EXPECT_EQ(errorAs<StatusRep>(outer)->status, 507);
  EXPECT_EQ(errorAs<StatusRep>(fixed), nullptr);
}

TEST(Json, EscapesHtmlCharactersAndKeepsFieldOrder) {
  // The keys are added as z, a, m and must be written in that order. Sorted output would fail the
  // comparison below.
  Json j = Json::object();
  j["z"] = "a<b>&c";
  j["a"] = "line\u2028sep\u2029";
  // The nested map arrives in std::map order, which compares bytes: "B" (0x42) comes before "a"
  // (0x61).
  j["m"] = std::map<std::string, int>{{"b", 2}, {"B", 1}, {"a", 3}};
  EXPECT_EQ(writeJSON(j),
            R"({"z":"a\u003cb\u003e\u0026c","a":"line\u2028sep\u2029","m":{"B":1,"a":3,"b":2}})");
}

TEST(Json, IndentedFormHasNoTrailingLineEnd) {
  Json j = Json::object();
  j["list"] = Json::array();
  j["none"] = nullptr;
  j["obj"] = Json::object();
  // Empty arrays and objects stay closed on one line, while the fields are indented by two spaces.
  EXPECT_EQ(writeJSONIndented(j), "{\n  \"list\": [],\n  \"none\": null,\n  \"obj\": {}\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  // The literal is split because a hex escape takes as many hex digits as follow: in "\xffb" the b
  // would become part of the escape.
  Json j = std::string(
      "a\xff"
      "b");
  // The lone byte 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD, and its neighbours are
  // kept.
  EXPECT_EQ(writeJSON(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ParseErrorsNameTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  // All three texts are cut short, at the very start, inside an array and inside a string, and
  // give the same message. A wrong character is reported differently, as checked after the loop.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\": [1, 2", "unexpected end of JSON input"},
      {"{\"a\": \"b", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = parseJSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  auto bad = parseJSON("{\"a\": x}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid character"), std::string::npos);
  EXPECT_TRUE(parseJSON(" {\"a\": 1} "));
}

// Writes down every part a reader hands over, to compare two readings.
struct PartLog : JsonHandler {
  std::string log;
  size_t stopAfter = SIZE_MAX;  // parts, then stop
  // Logs first and counts afterwards, so the part that triggers the stop is still in the log: with
  // stopAfter = 3 the third call returns false. The limit must be at least 1, because decrementing
  // 0 wraps around to SIZE_MAX and nothing would stop.
  bool note(const std::string& part) {
    log += part + " ";
    return --stopAfter > 0;
  }
  bool null() override { return note("null"); }
  bool boolean(bool v) override { return note(v ? "true" : "false"); }
  // The prefixes i, u and r record which number callback was used, so a value delivered with
  // another type shows up as a difference even if its digits agree.
  bool signedNumber(int64_t v) override { return note("i" + std::to_string(v)); }
  bool unsignedNumber(uint64_t v) override { return note("u" + std::to_string(v)); }
  bool realNumber(double v) override { return note("r" + std::to_string(v)); }
  // Quoting keeps the string "null" apart from the value null and makes control characters visible
  // in the log.
  bool text(std::string& v) override { return note(vq::quoted(v)); }
  bool key(std::string& k) override { return note(vq::quoted(k) + ":"); }
  bool startObject() override { return note("{"); }
  bool endObject() override { return note("}"); }
  bool startArray() override { return note("["); }
  bool endArray() override { return note("]"); }
};

// `doc` read through `readJSON` in pieces of `pieceSize`: the parts, then
// "ok", "stopped" or the error.
std::string readInPieces(std::string_view doc, size_t pieceSize, size_t stopAfter = SIZE_MAX) {
  PartLog parts;
  parts.stopAfter = stopAfter;
  auto whole = readJSON(fillFromText(doc), parts, pieceSize);
  // There are three outcomes: an error, true for a document read to its end, and false when the
  // handler asked to stop. The parts logged before a fault stay in the result, so comparisons
  // cover them too.
  return parts.log + (!whole ? whole.error().message() : *whole ? "ok" : "stopped");
}

// The streaming reader takes exactly the documents the general parser
// takes and builds the same values from them; it fails where the general
// parser does not only for what it reads on purpose (byte escapes, numbers
// beyond a double), which have their own tests.
TEST(Json, ReaderAgreesWithTheGeneralParser) {
  // The large numbers straddle the integer limits: 18446744073709551615 is the greatest uint64_t
  // and one more no longer fits; -9223372036854775808 is the least int64_t and one less no longer
  // fits. The repeated "dup" key checks that both parsers settle on the same value.
  const std::string documents[] = {
      R"({"a": [1, 2.5, "x\u00e9y"], "b": {"c": null, "d": true, "e": false}})",
      R"([0, -0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809, 1e3, 1E-2, -2.5e+2, 0.5])",
      R"(["\"\\\/\b\f\n\r\t", "\ud83d\udca9", "\u0000", "caf)"
      "\xc3\xa9"
      R"(", ""])",
      "\xEF\xBB\xBF{\"bom\": 1}",
      " \t\r\n[ ] ",
      "{}",
      "\"top\"",
      "17",
      R"({"dup": 1, "x": 2, "dup": 3})",
      // Faults.
      "",
      " ",
      R"({"a": [1, 2], "b": x})",
      R"({"a": "unterminated)",
      R"([1, 2, 3] trailing)",
      "[1,]",
      "{,}",
      R"({"a" 1})",
      R"({"a": 1,})",
      "{1: 2}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[+1]",
      "[tru]",
      "[nul]",
      "[True]",
      "[\"a\x01\"]",
      "[\"\\x\"]",
      "[\"\\u12g4\"]",
      "[\"\\ud83d\"]",
      "[\"\\ud83dx\"]",
      "[\"\\ud83d\\u0041\"]",
      "[\"\\udc00\"]",
      "[\"\xff\"]",
      "[\"\xc3\"]",
      "[\"\xe0\x80\x80\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "\xEF\xBB{}",
      "[1 2]",
      "}",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(vq::quoted(doc));
    // The library's own verdict is the reference, so the valid and faulty documents need no
    // separate lists or expected results.
    const bool accepted = nlohmann::json::accept(doc);
    auto exact = parseJSONExact(doc);
    ASSERT_EQ(bool(exact), accepted) << (exact ? "" : exact.error().message());
    if (accepted) {
      EXPECT_EQ(*exact, Json::parse(doc));
    } else {
      // Both kinds of fault, an unexpected end and an invalid character, contain these words, so
      // the check holds for every refused document.
      EXPECT_NE(exact.error().message().find("JSON input"), std::string::npos)
          << exact.error().message();
    }
  }
}

// A document pulled in pieces of any size reads as the whole text does, and
// a fault is reported with the same character and offset, also when it sits
// on the first or last byte of a piece or past the end.
TEST(Json, PiecesReadAsTheWholeText) {
  const std::string documents[] = {
      R"({"a": [1, 2.5, "x\u00e9y\udcff"], "b": {"c": null, "d": true}, "\ud83d\udca9": -7})",
      R"({"a": [1, 2], "b": x})",
      R"({"a": "unterminated)",
      R"([1, 2, 3] trailing)",
      "[\"caf\xc3\xa9\", \"\xc3(\"]",
      "",
      "{}",
  };
  for (const std::string& doc : documents) {
    // One more than the length puts the whole text into a single piece, and keeps the piece size
    // above zero for the empty document.
    const std::string whole = readInPieces(doc, doc.size() + 1);
    // Size 1 splits every escape, number and multi-byte character, so the reader has to carry its
    // state across each refill. Size 64 exceeds some of the documents.
    for (const size_t pieceSize : {1, 2, 3, 7, 64}) {
      EXPECT_EQ(readInPieces(doc, pieceSize), whole) << doc << " in pieces of " << pieceSize;
    }
  }
  EXPECT_EQ(readInPieces(documents[0], 3),
            "{ \"a\": [ u1 r2.500000 \"x\xc3\xa9y\xff\" ] \"b\": { \"c\": null \"d\": true } "
            "\"\xf0\x9f\x92\xa9\": i-7 } ok");
  // The offset counts from one: x is the 20th byte, at index 19, and the count runs over the whole
  // document although it came in pieces of two.
  EXPECT_EQ(readInPieces(documents[1], 2), R"({ "a": [ u1 u2 ] "b": invalid character "x" at )"
                                           R"(offset 20 in JSON input)");
  // The key was complete and is logged, but nothing of the unterminated string reaches the
  // handler.
  EXPECT_EQ(readInPieces(documents[2], 2), R"({ "a": unexpected end of JSON input)");
}

// A handler that says stop is not called again, and the reading says it
// stopped rather than failed; nesting is not bounded by the call stack.
TEST(Json, ReaderStopsWhenAskedAndNestsDeep) {
  // The three parts are the opening brace, the key and the opening bracket. The bracket's callback
  // returns false, so the 1 after it is never delivered.
  EXPECT_EQ(readInPieces(R"({"a": [1, 2], "b": 3})", 4, 3), "{ \"a\": [ stopped");
  // With 200000 levels, a reader that called itself for each one would be likely to exhaust the
  // stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  PartLog parts;
  auto whole = readJSON(fillFromText(deep), parts);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole);
}

TEST(Json, Quoted) {
  EXPECT_EQ(quoted("dpapi"), "\"dpapi\"");
  // Quote, backslash and newline get their short escapes, while another control byte is written as
  // \x and two hex digits.
  EXPECT_EQ(quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Time, FormatsAsManyFractionDigitsAsNeeded) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* text;
  };
  // The offset is in seconds east of UTC and shifts only the displayed clock: -(5 × 3600 + 30 ×
  // 60) = -19800 turns 22:13:20 into 16:43:20. Nanoseconds always count forward from the second,
  // so -1 with 999999999 is one nanosecond before 1970.
  const Case cases[] = {
      {-62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {1700000000, 0, 0, "2023-11-14T22:13:20Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 120000000, 0, "2023-11-14T22:13:20.12Z"},
      {1700000000, 1, 0, "2023-11-14T22:13:20.000000001Z"},
      {1700000000, 500000000, 3600, "2023-11-14T23:13:20.5+01:00"},
      {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::fromUnix(c.sec, c.nsec, c.offset);
    EXPECT_EQ(formatRFC3339(t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    // The == operator compares only the instant, so identical() is needed to notice an offset lost
    // in parsing.
    EXPECT_TRUE(back->identical(t)) << c.text;
  }
}

TEST(Time, ZeroTimeRoundTripsAsNotSet) {
  EXPECT_TRUE(Time().isZero());
  auto t = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isZero());
  // "Not set" is the first second of year 1, not Unix time 0, so 1970-01-01 remains an ordinary
  // value.
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
}

TEST(Time, ParseAcceptsLongFractionsAndRejectsMalformedText) {
  // The text has ten fraction digits, one more than nanoseconds can hold. The extra digit is
  // accepted and does not reach nanos().
  auto t = parseRFC3339("2023-11-14T22:13:20.1234567891Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos(), 123456789);
  EXPECT_EQ(formatRFC3339(*parseRFC3339("2023-11-14T22:13:20.100+00:00")),
            "2023-11-14T22:13:20.1Z");
  // Each text breaks one rule, among them a blank instead of T, a missing zone, 29 February in a
  // common year, hour 24, a point without digits and an offset without its colon.
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20+0100", "2023-11-14T22:13:20Zjunk", "23-11-14T22:13:20Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Time, ComparesInstantsAcrossOffsets) {
  // 03:04:05 at one hour east is 02:04:05 in UTC, the same instant as b with a different offset.
  const Time a = *parseRFC3339("2026-01-02T03:04:05+01:00");
  const Time b = *parseRFC3339("2026-01-02T02:04:05Z");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.identical(b));
  EXPECT_TRUE(b.before(b.add(std::chrono::nanoseconds(1))));
  EXPECT_EQ(b.add(std::chrono::hours(3)).since(b), std::chrono::hours(3));
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, text;
  };
  // The last row reaches the two characters in which the alphabets differ: FB FF splits into 62 =
  // '+', 63 = '/' and 60 = '8', plus one padding sign.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Covers missing and excess padding, a foreign character, a single character with too few bits
  // for a byte, two padded texts joined together, and the URL-safe alphabet.
  for (const char* bad : {"=", "Zg=", "Zm9v!", "Z===", "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // The explicit length is needed because the first byte is zero, and a plain C string would end
  // there.
  EXPECT_EQ(hexEncode(bytesOf(std::string_view("\x00\xab\x10", 3))), "00ab10");
}

}  // namespace
}  // namespace vq
