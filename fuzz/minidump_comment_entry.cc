// A dump file as the pending-dump sweep finds it: the stream directory
// (FindStream), the comment read from the mapped file, its parse, and the
// in-place rewrite after an upload. The input is the whole file, written to
// a file in memory (/dev/shm) for the readers that take a path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dump_comment/minidump_comment.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"

namespace zq::fuzz {
namespace {

// One scratch file per process, removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = std::string(dir) + "/zq_fuzz_dump_" + std::to_string(getpid()) + ".dmp";
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) FuzzCheckFailed(__FILE__, __LINE__, "cannot create " + path_);
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  void Write(std::string_view bytes) {
    ZQ_FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    ZQ_FUZZ_CHECK(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  }

  std::string Read() {
    std::string bytes(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    ZQ_FUZZ_CHECK(pread(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

ScratchFile& Scratch() {
  static ScratchFile file;
  return file;
}

bool SameComment(const ParsedComment& a, const ParsedComment& b) {
  return a.valid == b.valid && a.uploaded == b.uploaded && a.annotations == b.annotations;
}

}  // namespace

int MinidumpCommentFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Where the comment is, as the directory says; what reading must give.
  std::string why;
  const auto stream = minidump::FindStream({data, size}, minidump::kCommentStreamA, &why);
  ZQ_FUZZ_CHECK(stream.has_value() == why.empty());
  const bool usable = stream && stream->rva != 0 && stream->size != 0 &&
                      std::uint64_t{stream->rva} + stream->size <= size;
  std::string expected;
  if (usable) {
    expected.assign(input.substr(stream->rva, stream->size));
    while (!expected.empty() && expected.back() == '\0') expected.pop_back();
  }

  ScratchFile& file = Scratch();
  file.Write(input);
  const std::string text = ReadMinidumpComment(file.path());
  ZQ_FUZZ_CHECK(text == expected);
  ZQ_FUZZ_CHECK(file.Read() == input);  // reading changes nothing

  // A parsed comment written again reads back the same, and the "uploaded"
  // digit never changes its length.
  const ParsedComment parsed = ParseMinidumpComment(text);
  std::string new_text = "{\"annotations\":{},\"uploaded\":1}";
  if (parsed.valid) {
    const std::string rebuilt = BuildMinidumpComment(parsed.annotations, parsed.uploaded);
    const ParsedComment again = ParseMinidumpComment(rebuilt);
    ZQ_FUZZ_CHECK(SameComment(parsed, again));
    ZQ_FUZZ_CHECK(BuildMinidumpComment(again.annotations, again.uploaded) == rebuilt);
    new_text = BuildMinidumpComment(parsed.annotations, true);
    ZQ_FUZZ_CHECK(new_text.size() == BuildMinidumpComment(parsed.annotations, false).size());
    // A comment as the reporter writes it (text and zero terminator) always
    // takes its rewrite.
    if (text == BuildMinidumpComment(parsed.annotations, false) && stream->size > text.size()) {
      ZQ_FUZZ_CHECK(new_text.size() < stream->size);
    }
  }

  // The rewrite after an upload: in place, the rest of the stream zeroed,
  // nothing else touched; refused without any change.
  // A comment lying over the header or the directory is never written.
  bool over_directory = false;
  if (usable) {
    minidump::Header header;
    std::memcpy(&header, data, sizeof header);
    const std::uint64_t begin = stream->rva, end = begin + stream->size;
    const std::uint64_t directory_end =
        header.stream_directory_rva + std::uint64_t{header.number_of_streams} * sizeof(minidump::Directory);
    over_directory = begin < sizeof header || (begin < directory_end && header.stream_directory_rva < end);
  }
  const bool written = RewriteMinidumpComment(file.path(), new_text);
  ZQ_FUZZ_CHECK(written == (usable && !over_directory && new_text.size() < stream->size));
  const std::string after = file.Read();
  if (!written) {
    ZQ_FUZZ_CHECK(after == input);
    return 0;
  }
  ZQ_FUZZ_CHECK(after.size() == input.size());
  std::string expected_file(input);
  std::memset(expected_file.data() + stream->rva, 0, stream->size);
  std::memcpy(expected_file.data() + stream->rva, new_text.data(), new_text.size());
  ZQ_FUZZ_CHECK(after == expected_file);
  ZQ_FUZZ_CHECK(ReadMinidumpComment(file.path()) == new_text);
  const ParsedComment uploaded = ParseMinidumpComment(new_text);
  ZQ_FUZZ_CHECK(uploaded.valid && uploaded.uploaded);
  if (parsed.valid) ZQ_FUZZ_CHECK(uploaded.annotations == parsed.annotations);
  return 0;
}

}  // namespace zq::fuzz
