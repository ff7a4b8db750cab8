// Whole-file access by path (UTF-8).
#ifndef ZQ_PLATFORM_FILE_IO_H_
#define ZQ_PLATFORM_FILE_IO_H_

#include <optional>
#include <string>

namespace zq::platform {

// True when |path| names an existing file or directory.
bool PathExists(const std::string& path);

// The whole content of the file at |path|, or nullopt when it cannot be
// opened or read (|error|, when given, then says why). Does not log.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error = nullptr);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_FILE_IO_H_
