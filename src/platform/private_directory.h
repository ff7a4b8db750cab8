// Directories that must hold nothing another local user could read or
// replace: the crash dumps (the whole memory of a process) and what lies
// beside them.
#ifndef ZQ_PLATFORM_PRIVATE_DIRECTORY_H_
#define ZQ_PLATFORM_PRIVATE_DIRECTORY_H_

#include <string>

namespace zq::platform {

// Creates |path| and its missing parents (Linux: mode 0700) and checks that
// no other user can read, replace or add to what it holds. Linux: the
// directory itself is a real directory (not a symbolic link) owned by the
// current user and not writable by group or others; every directory above
// it belongs to the user or to root and is writable by no one else unless
// it is sticky (as /tmp is), so that the directory cannot be swapped for
// another. Windows: a real directory, not a reparse point. False with the
// reason in |reason| (a short phrase: "belongs to another user") otherwise.
// It only checks and keeps nothing open: for a directory used through its
// descriptor, the collector's collector::OpenDirectoryMadePrivate (Linux)
// opens it and makes the user's own directory private instead of refusing it.
bool EnsurePrivateDirectory(const std::string& path, std::string* reason);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PRIVATE_DIRECTORY_H_
