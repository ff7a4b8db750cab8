/*
 * Turns one upload into a directory on disk and, when a host is set, a multipart POST.
 * ProcessUpload drives the work: it reads the source file, builds the JSON record, has
 * WriteSpoolEntry store both, then sends the same record and bytes. A step starts only when the
 * one before it succeeded, so nothing is posted that is not already in the spool. The functions
 * share no state; the caller's id names the entry and also forms the multipart boundary.
 */
#include "quarlin/upload.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quarlin/http_post.h"

namespace quarlin::internal {
namespace {

// The whole content of |path|, or false when it cannot be read.
bool ReadWholeFile(const std::filesystem::path& path, std::string* content) {
  std::error_code error;
  // Directories and pipes are refused before the open, which could block on a pipe.
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *content = std::move(buffer).str();
  return !in.bad();
}

bool WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the stream state returned below.
  out.close();
  std::error_code error;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               error);
  return static_cast<bool>(out);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

nlohmann::json MakeUploadRecord(const Upload& upload) {
  nlohmann::json record = {
      {"kind", upload.is_crash ? "crash" : "file"},
      {"file", Utf8FromPath(PathFromUtf8(upload.path).filename())},
      {"source", upload.path},
      {"context", upload.context},
      {"global",
       {{"app_id", upload.global.app_id},
        {"root_path", upload.global.root_path},
        {"channel", upload.global.channel},
        {"did", upload.global.device_id},
        {"uid", upload.global.user_id},
        {"app_version", upload.global.app_version},
        {"host", upload.global.host},
        {"debug", upload.debug}}},
      {"instance",
       {{"app_id", upload.instance.app_id},
        {"name", upload.instance.name},
        {"process_name", upload.instance.process_name}}},
  };
  if (upload.is_crash) {
    record["crash"] = {{"time", upload.crash_time},
                       {"process_name", upload.process_name},
                       {"app_version", upload.app_version}};
  }
  return record;
}

// SpoolEntryId(1700000000, 255) gives "1700000000_00000000000000ff". The longest result is 20 + 1
// + 16 characters and a terminator, which fits the 48 bytes.
std::string SpoolEntryId(std::int64_t seconds, std::uint64_t random) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld_%016llx", static_cast<long long>(seconds),
                static_cast<unsigned long long>(random));
  return text;
}

bool WriteSpoolEntry(const std::filesystem::path& spool, const std::string& id,
                     const std::filesystem::path& file_name, std::string_view content,
                     std::string_view record) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(spool, error);
  const fs::path partial = spool / (id + ".partial");
  // False also when the directory already exists, so a repeated id fails here instead of mixing
  // two uploads, and the existing directory is left alone.
  if (!fs::create_directory(partial, error)) return false;
  fs::permissions(partial, fs::perms::owner_all, error);
  const bool written = WriteWholeFile(partial / file_name, content) &&
                       WriteWholeFile(partial / kRecordFileName, record);
  // The final name appears only once both files are complete. A successful rename also clears
  // |error|, so the test below sees the rename's own result.
  if (written) fs::rename(partial, spool / id, error);
  if (!written || error) {
    fs::remove_all(partial, error);
    return false;
  }
  return true;
}

bool ProcessUpload(const Upload& upload, const std::string& id) {
  if (!upload.valid || upload.global.root_path.empty()) return false;
  const std::filesystem::path source = PathFromUtf8(upload.path);
  std::string content;
  if (!ReadWholeFile(source, &content)) return false;
  // With "replace", bytes that are not valid UTF-8 become U+FFFD; the default handler would throw
  // and lose the upload.
  const std::string record =
      MakeUploadRecord(upload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!WriteSpoolEntry(PathFromUtf8(upload.global.root_path) / kSpoolDirectoryName, id,
                       source.filename(), content, record)) {
    return false;
  }
  // From here on the entry stays in the spool even when the POST fails and the result is false.
  if (upload.global.host.empty()) return true;
  const std::string boundary = "quarlin-" + id;
  return HttpPost(UploadUrl(upload.global.host), "multipart/form-data; boundary=" + boundary,
                  MultipartBody(boundary, record, Utf8FromPath(source.filename()), content));
}

}  // namespace quarlin::internal
