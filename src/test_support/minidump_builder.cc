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

std::string RepeatDumpThread(const std::string& dump, std::size_t index, std::size_t copies) {
  minidump::Header header{};
  if (dump.size() < sizeof header) return {};
  std::memcpy(&header, dump.data(), sizeof header);
  for (std::uint32_t i = 0; i < header.number_of_streams; ++i) {
    const std::size_t at = header.stream_directory_rva + std::size_t{i} * sizeof(minidump::Directory);
    minidump::Directory entry{};
    if (at + sizeof entry > dump.size()) return {};
    std::memcpy(&entry, dump.data() + at, sizeof entry);
    if (entry.stream_type != minidump::kThreadListStream) continue;
    minidump::ThreadListHeader list{};
    const std::size_t thread_at = entry.location.rva + sizeof list + index * sizeof(minidump::Thread);
    if (entry.location.rva + sizeof list > dump.size()) return {};
    std::memcpy(&list, dump.data() + entry.location.rva, sizeof list);
    if (index >= list.number_of_threads || thread_at + sizeof(minidump::Thread) > dump.size()) return {};
    std::string file = dump;
    file.resize((file.size() + 7) & ~std::size_t{7}, '\0');
    entry.location.rva = static_cast<minidump::Rva>(file.size());
    list.number_of_threads = static_cast<std::uint32_t>(copies);
    entry.location.data_size = static_cast<std::uint32_t>(sizeof list + copies * sizeof(minidump::Thread));
    file.append(reinterpret_cast<const char*>(&list), sizeof list);
    minidump::Thread thread{};
    std::memcpy(&thread, dump.data() + thread_at, sizeof thread);
    const std::uint32_t id = thread.thread_id;
    for (std::size_t copy = 0; copy < copies; ++copy) {
      thread.thread_id = copy == 0 ? id : 0x40000000u + static_cast<std::uint32_t>(copy);
      file.append(reinterpret_cast<const char*>(&thread), sizeof thread);
    }
    std::memcpy(file.data() + at, &entry, sizeof entry);
    return file;
  }
  return {};
}

}  // namespace zq::test
