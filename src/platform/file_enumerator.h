// Recursive listing of the files below a directory, one at a time.
#ifndef ZQ_PLATFORM_FILE_ENUMERATOR_H_
#define ZQ_PLATFORM_FILE_ENUMERATOR_H_

#include <optional>
#include <string>
#include <vector>

namespace zq::platform {

// Lists every entry below |root| that is not a directory (regular files,
// and on Linux also FIFOs, sockets, devices and symbolic links that do not
// lead to a directory). Order: the entries of one directory as the file
// system returns them; the subdirectories found in a directory are entered
// after that directory's own listing ends, the last found first. "." and
// ".." are skipped, hidden and system files are listed, and a directory that
// is a reparse point (Windows: junction or directory link; Linux: symbolic
// link to a directory) is not entered. A directory that cannot be read is
// passed over. Paths are UTF-8: the root, the platform's separator and the
// names (the separator is not doubled when |root| ends with one).
class FileEnumerator final {
 public:
  explicit FileEnumerator(std::string root);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;

  // The next file's path, or nullopt when the listing has ended.
  std::optional<std::string> Next();

 private:
  // Reads directory |path| whole: its files go to files_, its
  // subdirectories onto pending_.
  void ReadDirectory(const std::string& path);

  std::vector<std::string> pending_;  // directories still to read, last on top
  std::vector<std::string> files_;    // files of the directory being listed
  std::size_t next_file_ = 0;
};

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_FILE_ENUMERATOR_H_
