// The streaming multipart/form-data reader of the reference server: the
// same form must read the same however its bytes are split between reads.
#include "devserver/multipart.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using vqd::formBoundary;
using vqd::FormReader;

// All that one reading of a form leaves behind, so that two readings of the same bytes can be
// compared whole.
struct Outcome {
  bool ok = false;                 // every feed taken and the closing boundary seen
  std::vector<std::string> files;  // filename and content of each file part started
  std::string content;
  std::map<std::string, std::string> fields;
  // Compares all four members, so a split that changes a file name or a field shows up even where
  // the content agrees.
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces that end at `cuts` (ascending offsets).
Outcome readForm(const std::string& body, const std::vector<size_t>& cuts,
                 const std::string& boundary = "XyZ") {
  Outcome out;
  // The limits are 8 bytes for a field's value and 3 fields, small enough for the cases to cross:
  // "12345678" passes and "123456789" is refused, as is a fourth field.
  FormReader form(
      boundary, vqd::FormLimits{8, 3},
      [&](const std::string& filename) {
        out.files.push_back(filename);
        return true;
      },
      [&](const char* data, size_t n) {
        // Content arrives in pieces whose sizes depend on the cuts, so they are joined here and
        // only the total is compared.
        out.content.append(data, n);
        return true;
      });
  size_t from = 0;
  bool fed = true;
  for (size_t cut : cuts) {
    // Once a feed is refused, the short circuit keeps the reader from being fed again; `finish` is
    // skipped for the same reason.
    fed = fed && form.feed(body.data() + from, cut - from);
    from = cut;
  }
  // The rest after the last cut, which is the whole body when there are no cuts.
  fed = fed && form.feed(body.data() + from, body.size() - from);
  out.ok = fed && form.finish();
  out.fields = form.fields();
  return out;
}

// Ends with the blank line that closes the part headers, so whatever a case appends next is the
// file's content.
const std::string fileHead =
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

// The final CRLF belongs to the boundary that must follow, not to the value. A field with an empty
// value therefore still has both the blank line and this CRLF.
std::string field(const std::string& name, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

TEST(FormReader, SameFormHoweverItIsSplit) {
  struct Case {
    std::string what, body;
    bool ok;
    std::string content;  // of the file part
    std::map<std::string, std::string> fields;
  };
  // Only the CRLF directly before a boundary is dropped from content: "a\r\r\n\r\n--XyZ--" leaves
  // "a\r\r\n". Look-alikes such as "\r\n--XyY" stay content, but "\r\n--XyZZ" matches the boundary
  // and then has text after it, so the form is refused. The skipped part named "extra" holds 16
  // bytes, which shows that the 8-byte field limit does not apply to it.
  const std::vector<Case> cases = {
      {"file and fields",
       fileHead + "hello\r\n" + field("title", "T") + field("n", "") + "--XyZ--\r\n",
       true,
       "hello",
       {{"title", "T"}, {"n", ""}}},
      {"preamble and epilogue",
       "ignored text\r\n--XyY is not it\r\n" + fileHead + "x\r\n--XyZ--\r\nand after\r\n--XyZ\r\n",
       true,
       "x",
       {}},
      {"content with CRLFs and boundary look-alikes",
       fileHead + "\r\n--XyY\r\n--Xy\r\r\n-\r\n-XyZ\r\n--XyZ--",
       true,
       "\r\n--XyY\r\n--Xy\r\r\n-\r\n-XyZ",
       {}},
      {"boundary text inside content", fileHead + "a\r\n--XyZZ\r\n--XyZ--", false, "", {}},
      {"content ending in CR and CRLF", fileHead + "a\r\r\n\r\n--XyZ--", true, "a\r\r\n", {}},
      {"empty file", fileHead + "\r\n--XyZ--\r\n", true, "", {}},
      {"padding after a boundary",
       "--XyZ \t\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n--XyZ--",
       true,
       "",
       {{"k", "v"}}},
      {"no closing boundary", fileHead + "half a file", false, "", {}},
      {"no closing boundary after a part", fileHead + "x\r\n--XyZ\r\n", false, "", {}},
      {"text after a boundary", "--XyZjunk\r\n\r\nx\r\n--XyZ--", false, "", {}},
      {"part headers without an end",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
       false,
       "",
       {}},
      {"header line without a colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--", false, "", {}},
      {"unterminated quoted name",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n--XyZ--",
       false,
       "",
       {}},
      {"two file parts", fileHead + "a\r\n" + fileHead + "b\r\n--XyZ--", false, "", {}},
      {"field at the limit", field("k", "12345678") + "--XyZ--", true, "", {{"k", "12345678"}}},
      {"field too long", field("k", "123456789") + "--XyZ--", false, "", {}},
      {"too many fields",
       field("a", "") + field("b", "") + field("c", "") + field("d", "") + "--XyZ--",
       false,
       "",
       {}},
      {"same field twice keeps the last",
       field("a", "1") + field("a", "2") + "--XyZ--",
       true,
       "",
       {{"a", "2"}}},
      {"other file parts are skipped",
       "--XyZ\r\nContent-Disposition: form-data; name=\"extra\"; filename=\"e\"\r\n\r\n"
       "0123456789abcdef\r\n" +
           fileHead + "f\r\n--XyZ--",
       true,
       "f",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading the body in one piece gives the reference that every split is held against.
    const Outcome whole = readForm(c.body, {});
    EXPECT_EQ(whole.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(whole.content, c.content);
      EXPECT_EQ(whole.fields, c.fields);
    }
    // A refused form may have taken more or less of its content first.
    const auto same = [&](const Outcome& o) { return c.ok ? o == whole : !o.ok; };
    // Tries each two-piece split with both pieces non-empty, so a cut falls inside every boundary,
    // header and CRLF pair. The assertion stops at the first bad offset.
    for (size_t at = 1; at < c.body.size(); ++at) {
      ASSERT_TRUE(same(readForm(c.body, {at}))) << "split at " << at;
    }
    // With a cut at every offset, each feed carries one byte, the last of them through the final
    // feed in `readForm`. The reader must then carry its state across every byte.
    std::vector<size_t> bytes;
    for (size_t at = 1; at < c.body.size(); ++at) bytes.push_back(at);
    EXPECT_TRUE(same(readForm(c.body, bytes))) << "a byte at a time";
  }
}

TEST(FormReader, FileNameComesFromTheDisposition) {
  // The header name is in lower case and the file name comes before the field name. Within the
  // quotes, \" stands for a plain quote and the semicolon does not end the parameter.
  const std::string body =
      "--XyZ\r\ncontent-disposition: form-data; filename=\"a \\\"b\\\"; c.txt\"; name=file\r\n\r\n"
      "x\r\n--XyZ--";
  const Outcome out = readForm(body, {});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.files, std::vector<std::string>{"a \"b\"; c.txt"});
  EXPECT_EQ(out.content, "x");
}

TEST(FormReader, BoundaryComesFromTheContentType) {
  // The media type and the parameter name match in any letter case, and quotes are removed, so a
  // quoted value may hold a space or a semicolon. An empty boundary gives nothing, as does one of
  // 71 characters, one more than MIME allows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=x-1", "x-1"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& [type, boundary] : cases) {
    EXPECT_EQ(formBoundary(type), boundary) << type;
  }
  // A quoted boundary is used unquoted in the body.
  EXPECT_TRUE(readForm("--a b;c\r\n\r\nx\r\n--a b;c--", {}, "a b;c").ok);
}

}  // namespace
