// Names that come from outside (environment variables, configuration) and
// end up as one component of a path.
#ifndef ZQ_BASE_PATH_COMPONENT_H_
#define ZQ_BASE_PATH_COMPONENT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zq {

// The most bytes of one entry's name that file systems take (Linux
// NAME_MAX; Windows 255 UTF-16 units, which a name of 255 bytes never
// passes).
inline constexpr std::size_t kMaxPathComponentBytes = 255;

// |name| without path separators ('/', '\\'), ".." and control characters
// (below 0x20, and 0x7f), so that it can only ever name one entry inside a
// directory, fitted to kMaxPathComponentBytes (FitPathComponent). Empty
// when nothing else is left; "." alone is empty too.
std::string CleanPathComponent(std::string_view name);

// |name| as it is when it has at most |max_bytes| bytes; else its head, cut
// at a character's border, "~" and 8 hex digits of a hash of the whole
// name, |max_bytes| bytes at most: names that share a long head stay apart,
// and one name is always shortened alike. |max_bytes| below 16 counts as 16.
std::string FitPathComponent(std::string_view name, std::size_t max_bytes);

// |path| (a POSIX path) without its trailing slashes; "/" stays "/".
std::string WithoutTrailingSlashes(std::string path);

}  // namespace zq

#endif  // ZQ_BASE_PATH_COMPONENT_H_
