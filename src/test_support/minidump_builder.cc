#include "test_support/minidump_builder.h"

#include <cstring>

#include "minidump/minidump_format.h"

namespace zq::test {

std::string BuildMinidumpFile(const std::vector<TestStream>& streams) {
  minidump::Header header{};
  header.signature = minidump::kHeaderSignature;
  header.version = minidump::kHeaderVersion;
  header.number_of_streams = static_cast<std::uint32_t>(streams.size());
  header.stream_directory_rva = sizeof header;
  std::string file(sizeof header + streams.size() * sizeof(minidump::Directory), '\0');
  std::memcpy(file.data(), &header, sizeof header);
  for (size_t i = 0; i < streams.size(); ++i) {
    minidump::Directory entry{};
    entry.stream_type = streams[i].type;
    entry.location.rva = static_cast<std::uint32_t>(file.size());
    entry.location.data_size = streams[i].size_override >= 0
                                   ? static_cast<std::uint32_t>(streams[i].size_override)
                                   : static_cast<std::uint32_t>(streams[i].data.size());
    std::memcpy(file.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
    file += streams[i].data;
  }
  return file;
}

std::string BuildCommentedMinidump(const std::string& comment, std::size_t padding) {
  return BuildMinidumpFile({{minidump::kCommentStreamA, comment + std::string(padding, '\0')}});
}

}  // namespace zq::test
