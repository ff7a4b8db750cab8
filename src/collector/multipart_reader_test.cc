/*
 * Runs the reader over a table of bodies and compares its final status and the parts it reported
 * with what is expected. Each body is fed whole, byte by byte and in sevens, so that delimiters,
 * line ends and headers get cut at many places while the outcome must stay the same. Separate
 * tests cover a refusing callback and the reading of the boundary parameter.
 */
#include "collector/multipart_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::collector {
namespace {

// What a reader saw: "name|filename|header bytes=content" per part.
struct Outcome {
  MultipartReader::Status status;
  std::vector<std::string> parts;
};

// Reads |body| in pieces of |piece| bytes.
Outcome Read(const std::string& body, std::size_t piece, std::size_t max_header_bytes = 1024) {
  Outcome outcome;
  MultipartReader reader(
      "b0undary", max_header_bytes,
      [&](const MultipartReader::Part& part) {
        // Opens a new entry ending in "="; the data callback appends to the last entry, so content
        // that arrives in several calls joins up again. This relies on a part being announced
        // before its data.
        outcome.parts.push_back(part.name + "|" + part.filename + "|" +
                                std::to_string(part.header_bytes) + "=");
        return true;
      },
      [&](const char* data, std::size_t size) {
        outcome.parts.back().append(data, size);
        return true;
      });
  // Stops at the first false from Feed; substr shortens the last piece to what is left.
  for (std::size_t i = 0; i < body.size() && reader.Feed(std::string_view(body).substr(i, piece)); i += piece) {
  }
  outcome.status = reader.status();
  return outcome;
}

TEST(MultipartReader, ReadsPartsInPiecesOfAnySize) {
  using Status = MultipartReader::Status;
  const std::string dump_header =
      "Content-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"a.dmp\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // Near misses that must come through as content: a boundary one letter short, one with a single
  // dash, and the delimiter's first four bytes right before the real delimiter.
  const std::string tricky_content = "MDMP\r\n--b0undar\r\n-b0undary\r\n--\r\n--";
  // The middle number is the header block's size: the line naming "prod" has 43 bytes, and its CR
  // LF and the empty line add 4, which makes 47. Parts reported before a failure stay in the
  // outcome, as in the case with text after a delimiter, where x was handed on before the reading
  // broke.
  const struct Case {
    const char* name;
    std::string body;
    Status status;
    std::vector<std::string> parts;
  } cases[] = {
      {"the reporter's layout",
       "--b0undary\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nZqDemo\r\n"
       "--b0undary\r\n" + dump_header + tricky_content + "\r\n--b0undary--\r\n",
       Status::kComplete,
       {"prod||47=ZqDemo",
        "upload_file_minidump|a.dmp|" + std::to_string(dump_header.size()) + "=" + tricky_content}},
      {"preamble, blanks after a delimiter, epilogue",
       "ignored\r\n--b0undary \t\r\ncontent-disposition:FORM-DATA;NAME=v;x=\"a;b\"\r\n\r\n\r\n"
       "--b0undary--ignored too",
       Status::kComplete,
       {"v||48="}},
      {"quoted name with an escaped quote and a semicolon",
       "--b0undary\r\nContent-Disposition: form-data; name=\"a\\\"b;c\"\r\n\r\nx\r\n--b0undary--",
       Status::kComplete,
       {"a\"b;c||49=x"}},
      {"no closing delimiter",
       "--b0undary\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n--b0undary",
       Status::kReading,
       {"v||44=x"}},
      {"text after a delimiter", "--b0undary\r\n\r\nx\r\n--b0undaryX\r\n", Status::kBroken, {"||2=x"}},
      {"a header block over the limit",
       "--b0undary\r\nContent-Disposition: form-data; name=\"" + std::string(2000, 'n') + "\"\r\n\r\n",
       Status::kHeaderTooLarge,
       {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome outcome = Read(c.body, piece);
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.parts, c.parts);
    }
  }
}

TEST(MultipartReader, StopsWhenACallbackRefuses) {
  MultipartReader reader(
      "b", 1024, [](const MultipartReader::Part&) { return true; },
      [](const char*, std::size_t) { return false; });
  // The headers are empty, so the part is accepted at once and the first content handed on ends
  // the reading, although the closing delimiter is already in the same piece.
  EXPECT_FALSE(reader.Feed("--b\r\n\r\ncontent that is refused\r\n--b--"));
  EXPECT_EQ(reader.status(), MultipartReader::Status::kRefused);
}

// The type and the parameter's name match in any case, a quoted ';' belongs to the boundary, and
// 71 characters are one too many.
TEST(MultipartBoundary, ReadsTheParameterOfAFormTypeOnly) {
  const struct Case {
    std::string content_type;
    std::string boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;charset=utf-8;BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), ""},
      {"multipart/mixed; boundary=abc", ""},
      {"text/plain", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MultipartBoundary(c.content_type), c.boundary) << c.content_type;
}

}  // namespace
}  // namespace zq::collector
