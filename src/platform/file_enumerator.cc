// The platform-independent part of FileEnumerator; ReadDirectory() lives in
// the platform's body.
#include "platform/file_enumerator.h"

#include <utility>

namespace zq::platform {

FileEnumerator::FileEnumerator(std::string root) { pending_.push_back(std::move(root)); }

std::optional<std::string> FileEnumerator::Next() {
  while (next_file_ == files_.size()) {
    if (pending_.empty()) return std::nullopt;
    files_.clear();
    next_file_ = 0;
    std::string directory = std::move(pending_.back());
    pending_.pop_back();
    ReadDirectory(directory);
  }
  return std::move(files_[next_file_++]);
}

}  // namespace zq::platform
