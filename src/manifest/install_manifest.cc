/*
 * Picks the application's folder, records the MD5 digests of the files under it and compares such
 * a record with a manifest shipped in the folder. ChooseInstallationRoot settles the root,
 * WriteInstallManifest has BuildFileDigestList walk it and stores the result beside the dump, and
 * CheckInstallIntegrity takes a document of that form and reports where it departs from the
 * shipped one. Both sides map a file's key to its digest; in the differences, an empty digest
 * stands for a file that is missing or could not be read.
 */
#include "manifest/install_manifest.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "config/json_reader.h"
#include "log/logging.h"
#include "platform/file_enumerator.h"
#include "platform/file_io.h"
#include "platform/md5.h"
#include "platform/path_names.h"
#include "platform/platform_native.h"

namespace zq {
namespace {

// On POSIX a backslash is an ordinary character in a name and does not split a path.
bool IsSeparator(char c) { return c == '/' || c == kPathSeparator; }

// The components of |path|: a leading separator is one component of its
// own, repeated and trailing separators are dropped.
std::vector<std::string_view> PathComponents(std::string_view path) {
  // "/a//b/" gives "/", "a" and "b", so "/a" and "a" stay distinct. The parts are views into the
  // caller's string, which must outlive them.
  std::vector<std::string_view> components;
  if (!path.empty() && IsSeparator(path.front())) components.push_back(path.substr(0, 1));
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass unchanged whatever
// the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDriveLetter(std::string_view component) {
  return component.size() == 2 && component[1] == ':' &&
         AsciiLower(component[0]) >= 'a' && AsciiLower(component[0]) <= 'z';
}

// True when |ancestor| has fewer components than |path| and each equals
// path's at the same position (a leading drive letter in any case).
bool IsProperAncestor(const std::vector<std::string_view>& ancestor,
                      const std::vector<std::string_view>& path) {
  // Equal length is refused, so an ignore entry that names a file itself does not exclude that
  // file. Comparing whole components keeps "/app/log" from covering "/app/logs/x".
  if (ancestor.size() >= path.size()) return false;
  for (std::size_t i = 0; i < ancestor.size(); ++i) {
    if (ancestor[i] == path[i]) continue;
    const bool same_drive = i == 0 && IsDriveLetter(ancestor[i]) && IsDriveLetter(path[i]) &&
                            AsciiLower(ancestor[i][0]) == AsciiLower(path[i][0]);
    if (!same_drive) return false;
  }
  return true;
}

// Compact JSON text of |value| (members in ascending byte order of their
// names); false when it cannot be serialised.
bool SerializeJson(const nlohmann::json& value, std::string* text) {
  // The replace handler puts U+FFFD where invalid UTF-8 would make dump throw; the catch turns
  // other exceptions, such as a lack of memory, into false.
  try {
    *text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  } catch (...) {
    return false;
  }
}

std::string AsciiLowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// The shipped manifest's "files" member, or nullopt when the file cannot be
// read or its text has none.
std::optional<nlohmann::json> ReadShippedFiles(const std::string& path) {
  constexpr platform::ReadLimits kShippedManifestLimits{std::size_t{16} << 20, /*follow_symlink=*/true};
  const std::optional<std::string> text = platform::ReadWholeFile(path, nullptr, kShippedManifestLimits);
  if (!text) return std::nullopt;
  return ParseShippedManifestFiles(*text);
}

}  // namespace

std::optional<nlohmann::json> ParseShippedManifestFiles(std::string_view text) {
  std::optional<nlohmann::json> document = ParseLenientJson(text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto files = document->find("files");
  if (files == document->end() || !files->is_object()) return std::nullopt;
  return std::move(*files);
}

nlohmann::json FindManifestDifferences(const nlohmann::json& shipped, const nlohmann::json& current) {
  nlohmann::json differences = nlohmann::json::object();
  // Walks the shipped side only, so files that were added are not reported. Shipped {a:"1", b:"2",
  // c:"3"} against current {a:"1", b:"9", d:"4"} gives {b:"9", c:""}.
  for (const auto& [key, digest] : shipped.items()) {
    const auto found = current.find(key);
    // The types are tested before get_ref, which throws on a value that is not a string. Digests
    // are compared as exact text, so the shipped ones must be in lower-case hex like those of
    // ComputeFileMd5.
    if (found == current.end() || !found->is_string()) {
      differences[key] = "";
    } else if (!digest.is_string() || digest.get_ref<const std::string&>() != found->get_ref<const std::string&>()) {
      differences[key] = *found;
    }
  }
  return differences;
}

bool TouchesCriticalFile(const nlohmann::json& differences,
                         const std::vector<std::string>& extensions) {
  for (const std::string& extension : extensions) {
    for (const auto& [key, digest] : differences.items()) {
      // Only the key is lower-cased, so the extensions must be given in lower case. The match may
      // lie anywhere in the key, not just at its end.
      if (AsciiLowerCopy(key).find(extension) != std::string::npos) return true;
    }
  }
  return false;
}

std::string InstallationRoot(const std::string& executable_path) {
  // For "/opt/app/prog" end drops from 13 to 9, just behind the last separator, and the first 8
  // characters, "/opt/app", are returned. "/prog" gives "/", "C:\prog.exe" on Windows gives "C:\"
  // with its separator, and a bare "prog" gives ".".
  std::size_t end = executable_path.size();
  while (end > 0 && !IsSeparator(executable_path[end - 1])) --end;
  if (end == 0) return ".";
  // Separators before the name go, except the one that makes a root.
  while (end > 1 && IsSeparator(executable_path[end - 2])) --end;
  const bool drive_root = end == 3 && executable_path[1] == ':';
  if (end == 1 || drive_root) return executable_path.substr(0, end);
  return executable_path.substr(0, end - 1);
}

namespace {

// Unlike IsSeparator, accepts both characters on every platform, so IsSystemFolder judges a folder
// by its form and not by where it runs.
bool IsEitherSeparator(char c) { return c == '/' || c == '\\'; }

// The components of |path| split at either separator, a leading separator
// as a component of its own.
std::vector<std::string_view> AnyPathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  if (!path.empty() && IsEitherSeparator(path.front())) components.push_back(path.substr(0, 1));
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsEitherSeparator(path[end])) ++end;
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// True when |path| is absolute on this platform: it names the same file
// whatever the working directory (and, on Windows, the current drive) is.
bool IsAbsolutePath(std::string_view path) {
  if (kPathSeparator == '/') return path.starts_with('/');
  // "C:\x" passes here, but "C:x" does not: it depends on the current directory of that drive.
  if (path.size() >= 3 && IsDriveLetter(path.substr(0, 2)) && IsEitherSeparator(path[2])) return true;
  return path.size() >= 2 && IsEitherSeparator(path[0]) && IsEitherSeparator(path[1]);
}

}  // namespace

bool IsSystemFolder(std::string_view folder) {
  const std::vector<std::string_view> parts = AnyPathComponents(folder);
  if (parts.empty()) return false;
  // The entries are matched whole, not as ancestors: "/usr/bin/" counts as a system folder,
  // "/opt/app" does not. "/" alone joins to an empty string, hence the empty first entry.
  if (IsEitherSeparator(parts[0][0])) {
    static constexpr std::string_view kPosixSystemFolders[] = {
        "",          "/bin",       "/sbin",       "/lib",           "/lib64",          "/usr",
        "/usr/bin",  "/usr/sbin",  "/usr/lib",    "/usr/lib64",     "/usr/libexec",    "/usr/games",
        "/usr/local", "/usr/local/bin", "/usr/local/sbin", "/opt", "/snap/bin", "/tmp", "/var/tmp"};
    std::string joined;
    for (std::size_t i = 1; i < parts.size(); ++i) (joined += '/') += parts[i];
    return std::find(std::begin(kPosixSystemFolders), std::end(kPosixSystemFolders), joined) !=
           std::end(kPosixSystemFolders);
  }
  if (!IsDriveLetter(parts[0])) return false;
  if (parts.size() == 1) return true;
  const std::string top = AsciiLowerCopy(parts[1]);
  // The Windows folder counts at any depth, the four below only by themselves: "C:\Users" is a
  // system folder, "C:\Program Files\App" is not.
  if (top == "windows") return true;
  return parts.size() == 2 && (top == "program files" || top == "program files (x86)" ||
                               top == "programdata" || top == "users");
}

InstallRootChoice ChooseInstallationRoot(const std::optional<std::string>& client_dir,
                                         const std::string& configured,
                                         const std::string& executable_path) {
  InstallRootChoice choice;
  const auto take = [&choice](std::string_view stated, const char* source) {
    if (stated.empty()) return false;
    if (stated.size() <= kMaxInstallDirBytes && IsAbsolutePath(stated)) {
      // Trailing separators go, except the one of a root ("/", "C:\\").
      while (stated.size() > 1 && IsSeparator(stated.back()) &&
             !(stated.size() == 3 && stated[1] == ':')) {
        stated.remove_suffix(1);
      }
      choice.root = stated;
      return true;
    }
    if (!choice.note.empty()) choice.note += "; ";
    // The cut at 256 bytes can split a multi-byte character, so it is made before SanitizeUtf8 and
    // not after.
    choice.note += std::string(source) + " \"" + SanitizeUtf8(stated.substr(0, 256)) +
                   (stated.size() > kMaxInstallDirBytes ? "...\" is too long" : "\" is not an absolute path") +
                   ": passed over";
    return false;
  };
  // The client's folder goes before the configured one. A refused statement does not end the
  // search, and its note stays in the choice even when a later source supplies the root.
  if (client_dir && take(*client_dir, kInstallDirVariable)) return choice;
  if (take(configured, "install_dir")) return choice;
  const std::string root = InstallationRoot(executable_path);
  // A program in a folder such as /usr/bin says nothing about where the application lives; the
  // choice then gets no root, only the note that explains why.
  if (!IsSystemFolder(root)) {
    choice.root = root;
    return choice;
  }
  if (!choice.note.empty()) choice.note += "; ";
  choice.note += "no installation manifest: " + SanitizeUtf8(root) +
                 ", the executable's folder, is a system folder, not the application's "
                 "(state the application's folder: the client's install_dir option or the "
                 "install_dir setting)";
  return choice;
}

std::string ComputeFileMd5(const std::string& path) {
  const std::optional<platform::Md5Digest> digest = platform::Md5OfFile(path);
  // BuildFileDigestList stores this empty text as the file's digest, so an unreadable file still
  // has an entry and differs from a real shipped digest.
  if (!digest) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest->size() * 2);
  for (const std::uint8_t byte : *digest) {
    // The high half goes first: byte 0xA7 becomes "a7", and the 16 bytes of a digest become 32
    // characters.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xf]);
  }
  return text;
}

nlohmann::json BuildFileDigestList(const std::string& root,
                                   const std::vector<std::string>& ignore_dirs) {
  std::vector<std::string> ignored_paths;
  std::vector<std::vector<std::string_view>> ignored;
  // ignored holds views into these strings. They are all in place before the first view is taken,
  // because a reallocation could move them and leave the views dangling.
  ignored_paths.reserve(ignore_dirs.size());
  for (const std::string& entry : ignore_dirs) {
    // An empty entry stands for the root itself, which leaves every file below it out.
    ignored_paths.push_back(entry.empty() ? root : root + kPathSeparator + entry);
    ZQ_LOG(INFO) << "ignore dir name: " << entry;
  }
  for (const std::string& path : ignored_paths) ignored.push_back(PathComponents(path));

  nlohmann::json files = nlohmann::json::object();
  const std::string root_prefix = root + kPathSeparator;
  std::size_t digested = 0;
  platform::FileEnumerator enumerator(root);
  while (std::optional<std::string> path = enumerator.Next()) {
    const std::vector<std::string_view> components = PathComponents(*path);
    bool skip = false;
    for (const auto& ancestor : ignored) {
      if (IsProperAncestor(ancestor, components)) {
        skip = true;
        break;
      }
    }
    if (skip) {
      ZQ_LOG(INFO) << "ignore file: " << *path;
      continue;
    }
    // Checked after the ignore test, so ignored files do not use up the limit. Files beyond it are
    // simply absent from the list.
    if (digested == kMaxDigestedFiles) break;
    ++digested;
    const std::size_t at = path->find(root_prefix);
    // With root "/opt/app" the file "/opt/app/bin/x" gets the key "bin/x"; a path that does not
    // contain the prefix is keyed whole.
    const std::string key = at == std::string::npos ? *path : path->substr(root_prefix.size());
    files[SanitizeUtf8(key)] = ComputeFileMd5(*path);
  }
  return files;
}

InstallManifest WriteInstallManifest(const std::string& root, const std::string& dump_path,
                                     const std::vector<std::string>& ignore_dirs) {
  InstallManifest manifest;
  manifest.document = nlohmann::json::object();
  manifest.document["files"] = BuildFileDigestList(root, ignore_dirs);
  manifest.document["root"] = SanitizeUtf8(root);
  manifest.path = dump_path + ".json";
  // Without a dump there is nothing to lie beside: no file is left in the
  // working directory.
  std::string text;
  // The chain stops at its first failure, so the file is replaced only with text that was fully
  // serialised. The document is filled in either case and stays usable when written is false.
  manifest.written = !dump_path.empty() && SerializeJson(manifest.document, &text) &&
                     platform::ReplaceFileContent(manifest.path, text);
  return manifest;
}

bool WriteReportFile(const nlohmann::json& object, const std::string& path) {
  std::string text;
  if (!SerializeJson(object, &text)) {
    PrintMessage("fail to write buffer %s", path.c_str());
    return false;
  }
  // Replaced whole: a reader sees the earlier report or this one.
  if (!platform::ReplaceFileContent(path, text)) {
    PrintMessage("fail to write file %s", path.c_str());
    return false;
  }
  return true;
}

void CheckInstallIntegrity(const std::string& root, const nlohmann::json& manifest,
                           const std::vector<std::string>& critical_extensions,
                           const std::string& executable_name, const std::string& marker_dir,
                           const ReportUpload& upload) {
  const std::string shipped_path = platform::JoinPath(root, kShippedManifestName);
  // Without a shipped manifest there is nothing to compare with, so this leaves before the marker
  // is created.
  if (!platform::PathExists(shipped_path)) return;
  // The names are appended to marker_dir as they stand, here and for both reports, so it must end
  // with a separator for the files to lie inside it.
  const std::string marker = marker_dir + kCheckingMarkerName;
  if (!platform::ReplaceFileContent(marker, kCheckingMarkerContent)) {
    PrintMessage("fail to create checking file flag");
  }

  const std::optional<nlohmann::json> shipped = ReadShippedFiles(shipped_path);
  // A manifest that is not an object yields end(), and the test below then skips the comparison as
  // it does when "files" is absent.
  const auto current = manifest.is_object() ? manifest.find("files") : manifest.end();
  if (shipped && current != manifest.end() && current->is_object()) {
    const nlohmann::json differences = FindManifestDifferences(*shipped, *current);
    if (!differences.empty()) {
      nlohmann::json report = nlohmann::json::object();
      report["files"] = differences;
      report["root"] = SanitizeUtf8(root);
      platform::CreateDirectories(marker_dir);
      const std::string missing = marker_dir + executable_name + kMissingReportSuffix;
      // The upload runs only for a report that was written, and only when the caller supplied a
      // callback.
      if (WriteReportFile(report, missing) && upload) upload(missing);
      const std::vector<std::string> defaults(std::begin(kDefaultCriticalFileExtensions),
                                              std::end(kDefaultCriticalFileExtensions));
      // An empty list from the caller selects the default extensions. The second file carries the
      // same report under another suffix and is not passed to upload.
      if (TouchesCriticalFile(differences, critical_extensions.empty() ? defaults : critical_extensions)) {
        WriteReportFile(report, marker_dir + executable_name + kCriticalReportSuffix);
      }
    }
  }
  // Nothing returns between the creation of the marker and this line, so it is also removed when
  // no difference was found or a report failed. An early return added above would have to delete
  // it too.
  platform::DeleteFilePath(marker);
}

}  // namespace zq
