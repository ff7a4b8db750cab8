// Names that come from outside (environment variables, configuration) and
// end up as one component of a path.
#ifndef ZQ_BASE_PATH_COMPONENT_H_
#define ZQ_BASE_PATH_COMPONENT_H_

#include <string>
#include <string_view>

namespace zq {

// |name| without path separators ('/', '\\'), ".." and control characters
// (below 0x20, and 0x7f), so that it can only ever name one entry inside a
// directory. Empty when nothing else is left; "." alone is empty too.
std::string CleanPathComponent(std::string_view name);

// |path| (a POSIX path) without its trailing slashes; "/" stays "/".
std::string WithoutTrailingSlashes(std::string path);

}  // namespace zq

#endif  // ZQ_BASE_PATH_COMPONENT_H_
