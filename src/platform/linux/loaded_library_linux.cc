#include <link.h>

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
  if (name == search->file_name ||
      (name.starts_with(search->file_name) && name[search->file_name.size()] == '.')) {
    search->path = std::string(path);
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

}  // namespace zq::platform
