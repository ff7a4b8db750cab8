/*
 * Finds a shared library by its stem in two ways: by walking the objects already loaded into this
 * process, or by loading a copy from the executable's folder or the lib folder beside it. Both
 * build the name "lib<stem>.so", but only the walk also accepts a versioned one. A successful load
 * yields the handle and path that symbol look-up takes; a failed one fills the caller's error
 * text.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include "platform/directories.h"
#include "platform/loaded_library.h"

namespace zq::platform {
namespace {

struct Search {
  std::string file_name;  // "lib<stem>.so"
  std::optional<std::string> path;
};

int VisitObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Equality is tested first, so a name that passes starts_with is longer than file_name and the
  // index is in range. "libfoo.so.1" matches "libfoo.so"; "libfoo.sox" does not.
  if (name == search->file_name ||
      (name.starts_with(search->file_name) && name[search->file_name.size()] == '.')) {
    search->path = std::string(path);
    // A nonzero return ends dl_iterate_phdr, so the first match wins.
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> LoadedLibraryPath(std::string_view stem) {
  Search search{"lib" + std::string(stem) + ".so", std::nullopt};
  dl_iterate_phdr(&VisitObject, &search);
  return search.path;
}

std::optional<RuntimeLibrary> LoadLibraryBesideExecutable(std::string_view stem,
                                                          std::string* error) {
  const std::optional<std::string> executable = GetExecutablePath();
  if (!executable) {
    *error = "the executable's own path is unknown";
    return std::nullopt;
  }
  // Keeps the slash: "/opt/bin/tool" gives "/opt/bin/".
  const std::string folder = executable->substr(0, executable->rfind('/') + 1);
  const std::string file_name = "lib" + std::string(stem) + ".so";
  std::string looked_in;
  for (const std::string& candidate : {folder + file_name, folder + "../lib/" + file_name}) {
    struct stat info {};
    // Only a candidate that stat cannot reach moves the search on; one that exists but fails to
    // load ends it with the loader's reason.
    if (stat(candidate.c_str(), &info) != 0) {
      looked_in += (looked_in.empty() ? "" : ", ") + candidate;
      continue;
    }
    // Never unloaded: the library's threads and objects live until exit.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      *error = reason != nullptr ? reason : "dlopen " + candidate + " failed";
      return std::nullopt;
    }
    return RuntimeLibrary{handle, candidate};
  }
  *error = "no " + file_name + " (looked for " + looked_in + ")";
  return std::nullopt;
}

void* LibraryFunction(const RuntimeLibrary& library, const char* name) {
  return library.handle != nullptr ? dlsym(library.handle, name) : nullptr;
}

}  // namespace zq::platform
