/*
 * Builds the annotation comment of a minidump, and reads, parses and replaces it in a dump on
 * disk. BuildMinidumpComment makes the text, and CommentUserStream wraps it with a terminating
 * zero for a new dump. Reading and rewriting share one path: map the file, check its status,
 * locate the comment stream within the file's bounds, use it, then unmap. A located range points
 * into the mapping and is valid only until Unmap. Rewriting never resizes the stream, so a new
 * text must fit in the space of the old one.
 */
#include "dump_comment/minidump_comment.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "log/logging.h"
#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"
#include "platform/mapped_file.h"

namespace zq {
namespace {

// |text| as a JSON string literal, escaped as the comment's text form says.
void AppendQuoted(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  // The bytes are taken as unsigned: as signed char, those from 0x80 up would be negative and pass
  // the test for control characters below.
  for (const unsigned char c : SanitizeUtf8(text)) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case 0x08: out->append("\\b"); break;
      case 0x09: out->append("\\t"); break;
      case 0x0A: out->append("\\n"); break;
      case 0x0C: out->append("\\f"); break;
      case 0x0D: out->append("\\r"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// The mapped dump's comment stream, checked as reading and rewriting need it;
// nullopt with the message written.
struct CommentRange {
  std::uint8_t* data;
  std::size_t size;
};
std::optional<CommentRange> LocateComment(const platform::MappedFile& file, const std::string& path) {
  std::uint32_t rva = 0, size = 0;
  std::int32_t error = 0;
  if (!platform::FindMinidumpStream(file, minidump::kCommentStreamA, &rva, &size, &error)) {
    PrintMessage("[zq_crash] MiniDumpReadDumpStream failed: %d, %s", error, path.c_str());
    return std::nullopt;
  }
  if (rva == 0 || size == 0) {
    PrintMessage("[zq_crash] CommentStreamA is empty, %s", path.c_str());
    return std::nullopt;
  }
  // Added in 64 bits, since a damaged directory could make a 32-bit sum wrap: 0xFFFFFFF0 + 0x20
  // would give 0x10 and pass.
  if (std::uint64_t{rva} + size > file.size()) {
    PrintMessage("[zq_crash] CommentStreamA is invalid, %s", path.c_str());
    return std::nullopt;
  }
  return CommentRange{file.data() + rva, size};
}

// Maps |path|, writing the open or map message on failure.
bool MapDump(platform::MappedFile& file, const std::string& path) {
  // The mapping was attempted when the caller constructed |file|; this only turns its status into
  // a message and a result.
  switch (file.status()) {
    case platform::MappedFile::Status::kOk:
      return true;
    case platform::MappedFile::Status::kOpenFailed:
      PrintMessage("[zq_crash] open minidump failed: %d, %s", file.error(), path.c_str());
      return false;
    case platform::MappedFile::Status::kMapFailed:
      PrintMessage("[zq_crash] map view of minidump failed: %d, %s", file.error(), path.c_str());
      return false;
  }
  return false;
}

void Unmap(platform::MappedFile& file, const std::string& path) {
  if (!file.Close()) PrintMessage("[zq_crash] UnmapViewOfFile failed: %d, %s", file.error(), path.c_str());
}

}  // namespace

std::string BuildMinidumpComment(const AnnotationMap& annotations, bool uploaded) {
  std::string text = "{\"annotations\":{";
  bool first = true;
  // Keys are sanitised before ordering, so the order matches the text.
  std::map<std::string, std::string> ordered;
  // Different keys can become equal once sanitised; emplace then keeps the first in the order of
  // the original bytes.
  for (const auto& [key, value] : annotations) ordered.emplace(SanitizeUtf8(key), value);
  for (const auto& [key, value] : ordered) {
    if (!first) text.push_back(',');
    first = false;
    AppendQuoted(key, &text);
    text.push_back(':');
    AppendQuoted(value, &text);
  }
  text.append("},\"uploaded\":").append(uploaded ? "1" : "0").append("}");
  return text;
}

std::vector<minidump::MinidumpUserStream> CommentUserStream(const AnnotationMap& annotations) {
  std::vector<minidump::MinidumpUserStream> streams;
  if (annotations.empty()) return streams;
  std::string data = BuildMinidumpComment(annotations, false);
  // The extra zero also leaves room for a later rewrite, which needs a text shorter than the
  // stream. Changing "uploaded" from 0 to 1 keeps the length, so it fits.
  data.push_back('\0');
  streams.push_back({minidump::kCommentStreamA, std::move(data)});
  return streams;
}

std::string ReadMinidumpComment(const std::string& path) {
  platform::MappedFile file(path, false);
  if (!MapDump(file, path)) return {};
  std::string text;
  if (const auto range = LocateComment(file, path)) {
    // Copied out, because the mapped bytes are gone after Unmap.
    text.assign(reinterpret_cast<const char*>(range->data), range->size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
  }
  Unmap(file, path);
  return text;
}

ParsedComment ParseMinidumpComment(std::string_view text) {
  ParsedComment parsed;
  if (text.empty()) {
    PrintMessage("[zq_crash] comment is empty");
    return parsed;
  }
  // Exceptions are turned off, so malformed text gives a discarded value instead of a throw.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    PrintMessage("[zq_crash] comment is invalid json: %s", std::string(text).c_str());
    return parsed;
  }
  // Valid means only that the text is JSON: an array, for example, is valid with no annotations
  // and uploaded false.
  parsed.valid = true;
  if (!document.is_object()) return parsed;
  if (const auto uploaded = document.find("uploaded");
      uploaded != document.end() && uploaded->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so each is read in its own type. true
    // and 1.0 are not integers here and leave the flag false.
    parsed.uploaded = uploaded->is_number_unsigned() ? uploaded->get<std::uint64_t>() == 1
                                                     : uploaded->get<std::int64_t>() == 1;
  }
  if (const auto annotations = document.find("annotations");
      annotations != document.end() && annotations->is_object()) {
    // Members that are not strings are never written by the reporter: skipped.
    for (const auto& [key, value] : annotations->items()) {
      if (value.is_string()) parsed.annotations[key] = value.get<std::string>();
    }
  }
  return parsed;
}

bool RewriteMinidumpComment(const std::string& path, std::string_view text) {
  platform::MappedFile file(path, true);
  if (!MapDump(file, path)) return false;
  auto range = LocateComment(file, path);
  // A damaged directory may place the comment over the header or the
  // directory itself: writing it would make the dump unreadable.
  if (range && minidump::OverlapsHeaderOrDirectory(
                   {file.data(), file.size()},
                   {static_cast<std::uint32_t>(range->data - file.data()),
                    static_cast<std::uint32_t>(range->size)})) {
    PrintMessage("[zq_crash] CommentStreamA is invalid, %s", path.c_str());
    // With the range cleared, both branches below are skipped and the file is still unmapped
    // before false is returned.
    range.reset();
  }
  bool written = false;
  // An equal size is refused too, so at least one zero byte always ends the comment: a stream of
  // 32 bytes takes at most 31.
  if (range && text.size() >= range->size) {
    PrintMessage("[zq_crash] new comment out of range, %s", path.c_str());
  } else if (range) {
    // Zeroed first, so that no tail of a longer old comment follows the new text.
    std::memset(range->data, 0, range->size);
    std::memcpy(range->data, text.data(), text.size());
    if (!file.Flush(static_cast<std::size_t>(range->data - file.data()), range->size)) {
      PrintMessage("[zq_crash] FlushViewOfFile failed: %d, %s", file.error(), path.c_str());
    }
    // Set even after a failed flush, which is only reported: the mapped bytes have already
    // changed.
    written = true;
  }
  Unmap(file, path);
  return written;
}

}  // namespace zq
