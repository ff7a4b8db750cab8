// Paths as text: joining names, a path's directory and its last component.
// Nothing here touches the file system.
#ifndef ZQ_PLATFORM_PATH_NAMES_H_
#define ZQ_PLATFORM_PATH_NAMES_H_

#include <string>
#include <string_view>

namespace zq::platform {

// |path| with |component| appended after one separator: kPathSeparator is
// added unless |path| already ends with '/' or kPathSeparator. An empty
// |path| gives |component| alone (still relative).
std::string AppendPathComponent(std::string_view path, std::string_view component);

// |directory| and |name| joined with the platform's separator, not doubled
// when |directory| already ends with one ('/' or kPathSeparator). Unlike
// AppendPathComponent, an empty |directory| gives kPathSeparator + |name|.
std::string JoinPath(const std::string& directory, const std::string& name);

// |directory| ending with a separator: kPathSeparator is added unless it
// already ends with '/' or kPathSeparator. Empty stays empty.
std::string WithTrailingSeparator(std::string directory);

// The directory part of |path|, up to its last separator ('/'; on Windows
// '\' too); the separator itself when it is the first character; empty when
// there is none.
std::string DirectoryOf(std::string_view path);

// The last component of |path|: what follows its last '/' or '\' on every
// system (a module's or an upload's path may come from the other one);
// |path| itself when it has neither, empty when it ends with one.
std::string_view BaseName(std::string_view path);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PATH_NAMES_H_
