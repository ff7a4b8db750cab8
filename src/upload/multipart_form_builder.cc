/*
 * Collects named parts and turns them into one multipart stream, with text built up front and
 * attachments read only when the body is. Fields and attachments live in two maps, and adding to
 * one erases the name from the other, so a name occurs once in the body. One boundary is drawn at
 * construction and shared by the headers and the delimiters, so both must come from the same
 * builder. EnableGzip has to be called before either is requested, or they would disagree.
 */
#include "upload/multipart_form_builder.h"

#include <cstdio>
#include <random>

#include "platform/secure_random.h"
#include "upload/body_streams.h"
#include "upload/gzip_body_stream.h"

namespace zq {
namespace {

constexpr std::string_view kBoundaryAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kCrlf = "\r\n";

// A uniformly drawn index below |bound|: draws at or above the largest
// multiple of |bound| that fits a byte are thrown away.
std::size_t DrawIndex(std::size_t bound) {
  // For 62 characters this is 256 - 8 = 248, so each index is hit by exactly four byte values.
  // Without the cut, the first eight characters would come up more often.
  const unsigned limit = 256 - 256 % bound;
  std::random_device fallback;  // only when the system's source keeps failing
  for (int failures = 0;;) {
    std::uint8_t draw = 0;
    if (!platform::FillSecureRandom(&draw, 1)) {
      // The first 15 failures just retry; from the 16th on, each failed draw takes its byte from
      // the fallback, so the loop can't hang on a broken source.
      if (++failures < 16) continue;
      draw = static_cast<std::uint8_t>(fallback());
    }
    // A draw of 200 gives index 14, the letter 'E'; a draw of 250 is thrown away and the loop
    // draws again.
    if (draw < limit) return draw % bound;
  }
}

// The first line of a part: "--<boundary>" CRLF "Content-Disposition: ...".
std::string PartStart(const std::string& boundary, const std::string& name) {
  return "--" + boundary + std::string(kCrlf) + "Content-Disposition: form-data; name=\"" +
         EncodeMultipartName(name) + "\"";
}

}  // namespace

std::string GenerateMultipartBoundary() {
  std::string boundary = "---MultipartBoundary-";
  for (int i = 0; i < 32; ++i) boundary += kBoundaryAlphabet[DrawIndex(kBoundaryAlphabet.size())];
  return boundary + "---";
}

std::string EncodeMultipartName(std::string_view name) {
  std::string encoded;
  for (const char c : name) {
    if (c == '\n' || c == '\r' || c == '"' || c == '%') {
      char escaped[4];
      // The cast keeps a negative char from being widened to eight hex digits. The buffer holds
      // '%', two digits and the terminating NUL.
      std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
      encoded += escaped;
    } else {
      encoded += c;
    }
  }
  return encoded;
}

MultipartFormBuilder::MultipartFormBuilder() : boundary_(GenerateMultipartBoundary()) {}

void MultipartFormBuilder::AddFormField(const std::string& name, const std::string& value) {
  attachments_.erase(name);
  fields_[name] = value;
}

void MultipartFormBuilder::AttachFile(const std::string& name, const std::string& file_name,
                                      std::unique_ptr<BodyStream> source,
                                      const std::string& content_type) {
  fields_.erase(name);
  attachments_[name] = Attachment{
      file_name, content_type.empty() ? "application/octet-stream" : content_type, std::move(source)};
}

std::map<std::string, std::string> MultipartFormBuilder::ContentHeaders() const {
  std::map<std::string, std::string> headers;
  headers["Content-Type"] = "multipart/form-data; boundary=" + boundary_;
  if (gzip_) headers["Content-Encoding"] = "gzip";
  return headers;
}

std::unique_ptr<BodyStream> MultipartFormBuilder::OpenBody() {
  auto body = std::make_unique<SegmentedBodyStream>();
  for (const auto& [name, value] : fields_) {
    // Only the name is escaped; the value goes in as it is, line breaks included.
    body->AppendText(PartStart(boundary_, name) + std::string(kCrlf) + std::string(kCrlf) + value +
                     std::string(kCrlf));
  }
  for (auto& [name, attachment] : attachments_) {
    body->AppendText(PartStart(boundary_, name) + "; filename=\"" +
                     EncodeMultipartName(attachment.file_name) + "\"" + std::string(kCrlf) +
                     "Content-Type: " + attachment.content_type + std::string(kCrlf) +
                     std::string(kCrlf));
    // The sources move into the body, which leaves the attachments here without one; hence the
    // single call.
    body->AppendStream(std::move(attachment.source));
    body->AppendText(std::string(kCrlf));
  }
  body->AppendText("--" + boundary_ + "--" + std::string(kCrlf));
  if (!gzip_) return body;
  // Delimiters and part headers are compressed along with the content, matching a Content-Encoding
  // that covers the entire body.
  return std::make_unique<GzipBodyStream>(std::move(body));
}

}  // namespace zq

