/*
 * Unpacks gzip data and takes multipart bodies apart so that tests can look at what was sent;
 * nullopt stands for input that is refused, never a partial result. BoundaryOf() finds the
 * boundary that SplitMultipart() needs.
 */
#include "test_support/upload_body_reader.h"

#include <zlib.h>

namespace zq::test {

std::optional<std::string> Gunzip(const std::string& gzip) {
  z_stream stream{};
  // 15 is the largest window and 16 asks for a gzip wrapper, so a bare zlib stream is refused.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  // Truncated input ends the loop too: with nothing left to read, inflate() returns Z_BUF_ERROR.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::vector<MultipartPart>> SplitMultipart(const std::string& body,
                                                          const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--\r\n";
  if (body.size() < closing.size() || body.compare(body.size() - closing.size(), closing.size(), closing) != 0) {
    return std::nullopt;
  }
  std::vector<MultipartPart> parts;
  std::size_t at = 0;
  while (body.compare(at, closing.size(), closing) != 0) {
    if (body.compare(at, delimiter.size() + 2, delimiter + "\r\n") != 0) return std::nullopt;
    const std::size_t head_start = at + delimiter.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string::npos) return std::nullopt;
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    // With boundary "b", one-byte head "H" and one-byte content "C", head_start is 5, head_end 6
    // and next 11, and |at| moves to 13, where the closing delimiter starts.
    parts.push_back({body.substr(head_start, head_end - head_start),
                     body.substr(head_end + 4, next - head_end - 4)});
    at = next + 2;
  }
  return parts;
}

std::string BoundaryOf(const std::string& content_type) {
  const std::string key = "boundary=";
  const std::size_t found = content_type.find(key);
  // Takes all the remaining text, so the boundary must come last and unquoted.
  return found == std::string::npos ? std::string() : content_type.substr(found + key.size());
}

}  // namespace zq::test
