/*
 * Assembles minidump files in a string, where the RVA of a piece is the string's length just
 * before it is appended. Room for the header and directory is reserved first and filled through
 * offsets, as appending may move the string's buffer. One builder takes raw streams and also
 * serves the comment dump; the other lays out a small Windows dump from module descriptions.
 */
#include "test_support/minidump_builder.h"

#include <cstddef>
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
    // An override of 0 or more changes only the directory's claim; the data is still written
    // whole. An override of 1000 on 4 bytes of data gives an entry that reaches past them.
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

std::string BuildModuleListMinidump(const std::vector<TestModule>& modules) {
  using namespace minidump;
  constexpr std::uint32_t kStreams = 3;
  std::string file(sizeof(Header) + kStreams * sizeof(Directory), '\0');
  const auto append = [&file](const void* data, std::size_t size) {
    const auto rva = static_cast<std::uint32_t>(file.size());
    file.append(static_cast<const char*>(data), size);
    return rva;
  };
  const auto append_string = [&](const std::string& ascii) {
    const auto rva = static_cast<std::uint32_t>(file.size());
    // The length counts bytes without the terminator: "a.dll" gives 10, then 10 bytes of UTF-16LE
    // and two zero bytes.
    const StringHeader length{static_cast<std::uint32_t>(ascii.size() * 2)};
    append(&length, sizeof length);
    for (const char c : ascii) file += std::string{c, '\0'};
    file += std::string(2, '\0');
    return rva;
  };
  Header header{kHeaderSignature, kHeaderVersion, kStreams, sizeof(Header), 0, 0x65000000, 0};
  std::memcpy(file.data(), &header, sizeof header);

  SystemInfo system{};
  system.processor_architecture = kProcessorArchitectureAmd64;
  system.number_of_processors = 1;
  system.major_version = 10;
  system.platform_id = kPlatformWin32Nt;
  const std::uint32_t system_rva = append(&system, sizeof system);
  const std::uint32_t csd_rva = append_string("");
  // The string's place is known only after the record was appended, so the field is patched in the
  // file.
  std::memcpy(file.data() + system_rva + offsetof(SystemInfo, csd_version_rva), &csd_rva, 4);

  const ThreadListHeader threads{0};
  const std::uint32_t threads_rva = append(&threads, sizeof threads);

  const ModuleListHeader list{static_cast<std::uint32_t>(modules.size())};
  const std::uint32_t list_rva = append(&list, sizeof list);
  std::vector<Module> records(modules.size());
  // Holds the place of the records, which must follow the count without a gap. Names and CodeView
  // records are appended behind them, and the finished records are copied over this place after
  // the loop.
  append(records.data(), records.size() * sizeof(Module));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    Module& record = records[i];
    record.base_of_image = modules[i].base;
    record.size_of_image = modules[i].size;
    record.time_date_stamp = modules[i].time_date_stamp;
    record.checksum = modules[i].checksum;
    record.module_name_rva = append_string(modules[i].path);
    if (!modules[i].cv_record.empty()) {
      record.cv_record = {static_cast<std::uint32_t>(modules[i].cv_record.size()),
                          append(modules[i].cv_record.data(), modules[i].cv_record.size())};
    }
  }
  std::memcpy(file.data() + list_rva + sizeof list, records.data(), records.size() * sizeof(Module));

  // The module list's size covers the count and the records only; names and CodeView records lie
  // outside the stream and are reached by their RVAs.
  const Directory directory[kStreams] = {
      {kSystemInfoStream, {static_cast<std::uint32_t>(sizeof system), system_rva}},
      {kThreadListStream, {static_cast<std::uint32_t>(sizeof threads), threads_rva}},
      {kModuleListStream,
       {static_cast<std::uint32_t>(sizeof list + records.size() * sizeof(Module)), list_rva}}};
  std::memcpy(file.data() + sizeof header, directory, sizeof directory);
  return file;
}

}  // namespace zq::test
