// Directories that only the collector's user may enter, and the files in
// them, reached through the directory's descriptor: once a directory is
// open, renaming or replacing a folder above it (or the folder's own name)
// changes nothing of what the collector reads and writes, and no stored file
// is ever opened through a symbolic link.
#ifndef ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_
#define ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace zq::collector {

// Opens |directory|, created (0700, its parents as the umask allows) when
// missing, or an existing one of the collector's effective user made
// private (0700). Invalid, with the reason in |why| (naming it as |what|,
// e.g. "symbol directory"), when it is no directory, a symbolic link,
// another user's, or shared (sticky and open to others).
// Unlike platform::EnsurePrivateDirectory (which only checks, and refuses a
// directory that others may write to or whose parents others may change),
// this one repairs the mode of the user's own directory instead of refusing
// it, leaves the parents unchecked, and hands back the open descriptor: what
// follows goes through it, so a parent renamed or replaced later changes
// nothing.
platform::ScopedFile OpenDirectoryMadePrivate(const std::filesystem::path& directory,
                                              std::string_view what, std::string* why);

// Opens the directory |name| (one path component) inside the directory
// |parent|, created (0700) when missing and |created| is given (set to tell
// whether it was made). Invalid when it cannot, or when |name| is a
// symbolic link or not a directory (errno says why).
platform::ScopedFile OpenSubdirectory(int parent, const std::string& name, bool* created = nullptr);

// Opens the regular file |name| of |directory| for reading without
// following a symbolic link or waiting on a FIFO. Invalid when there is no
// such regular file (errno says why; EINVAL when it is something else).
// Its size goes to |size| when given.
platform::ScopedFile OpenStoredFile(int directory, const std::string& name,
                                    std::uint64_t* size = nullptr);

// Creates the new file |name| in |directory| (exclusively, 0600, no link
// followed) and writes all of |data| to it; false when it cannot (a
// partial file is removed).
bool WriteNewStoredFile(int directory, const std::string& name, std::string_view data);

// Opens the lock file |name| of |directory|, created (0600) when missing;
// a symbolic link or anything but a regular file is refused. Invalid, with
// the reason in |why|, when it cannot.
platform::ScopedFile OpenLockFile(int directory, const std::string& name, std::string* why);

// The names of the entries of |directory| ("." and ".." left out), in the
// order the system lists them; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> EntryNames(int directory);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_PRIVATE_DIRECTORY_H_
