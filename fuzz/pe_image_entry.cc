// The PE reader over an image in a simulated process memory or file, and
// the completion of a dump's module record from that memory: how the
// Windows dump gets the debug ids of modules that the crashed process
// controls.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"
#include "minidump/module_identity.h"
#include "minidump/pe_image.h"

namespace zq::fuzz {
namespace {

constexpr std::size_t kPePageSize = 4096;
constexpr std::size_t kPePages = 16;
constexpr std::uint64_t kImageBase = 0x7ff600000000;

using minidump::ByteReader;
using minidump::PeIdentity;
using minidump::PeLayout;

std::uint32_t U32At(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  if (offset <= bytes.size() && bytes.size() - offset >= 4) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

bool SameIdentity(const PeIdentity& a, const PeIdentity& b) {
  return a.time_date_stamp == b.time_date_stamp && a.size_of_image == b.size_of_image &&
         a.checksum == b.checksum && a.code_view == b.code_view && a.code_view_offset == b.code_view_offset &&
         a.code_view_problem == b.code_view_problem;
}

// A dump of one module at kImageBase, without CodeView record, time stamp,
// size or checksum: as a dump writer that leaves them out writes it.
std::string OneModuleDump() {
  using namespace minidump;
  std::string dump(sizeof(Header) + sizeof(Directory), '\0');
  const Header header{kHeaderSignature, kHeaderVersion, 1, sizeof(Header), 0, 0, 0};
  std::memcpy(dump.data(), &header, sizeof header);
  const ModuleListHeader list{1};
  Module module{};
  module.base_of_image = kImageBase;
  module.size_of_image = static_cast<std::uint32_t>(kPePages * kPePageSize);
  const Directory entry{kModuleListStream, {sizeof list + sizeof module, static_cast<Rva>(dump.size())}};
  std::memcpy(dump.data() + sizeof header, &entry, sizeof entry);
  module.module_name_rva = static_cast<Rva>(dump.size() + sizeof list + sizeof module);
  dump.append(reinterpret_cast<const char*>(&list), sizeof list);
  dump.append(reinterpret_cast<const char*>(&module), sizeof module);
  dump.append(std::string("\x08\0\0\0a\0.\0d\0l\0\0\0", 14));
  return dump;
}

}  // namespace

// The first two bytes mark unreadable pages (bit i: page i); the rest is the
// image from offset 0, at most 16 pages, read as a file and as mapped.
int PeImageFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned unreadable = data[0] | (data[1] << 8);
  const std::string_view image(reinterpret_cast<const char*>(data) + 2,
                               std::min(size - 2, kPePages * kPePageSize));
  std::size_t reads = 0;
  const ByteReader read = [&](std::uint64_t offset, void* out, std::size_t n) {
    ++reads;
    ZQ_FUZZ_CHECK(n <= minidump::kMaxPeRead);
    if (offset > image.size() || n > image.size() - offset) return false;
    for (std::uint64_t page = offset / kPePageSize; n > 0 && page <= (offset + n - 1) / kPePageSize; ++page) {
      if ((unreadable >> page) & 1) return false;
    }
    std::memcpy(out, image.data() + offset, n);
    return true;
  };

  std::optional<PeIdentity> mapped;
  for (const PeLayout layout : {PeLayout::kFile, PeLayout::kMapped}) {
    reads = 0;
    std::string why;
    const std::optional<PeIdentity> identity = minidump::ReadPeIdentity(read, layout, &why);
    ZQ_FUZZ_CHECK(reads <= minidump::kMaxPeReads);
    if (!identity) {
      ZQ_FUZZ_CHECK(!why.empty());
      continue;
    }
    // The same bytes read the same twice.
    const std::optional<PeIdentity> again = minidump::ReadPeIdentity(read, layout, nullptr);
    ZQ_FUZZ_CHECK(again && SameIdentity(*identity, *again));
    // The time stamp is the file header's.
    ZQ_FUZZ_CHECK(identity->time_date_stamp == U32At(image, U32At(image, 0x3c) + 8));
    if (identity->code_view) {
      const minidump::CodeViewPdb70& record = *identity->code_view;
      ZQ_FUZZ_CHECK(identity->code_view_problem.empty());
      ZQ_FUZZ_CHECK(record.pdb_name.size() <= minidump::kMaxPdbNameSize);
      ZQ_FUZZ_CHECK(record.pdb_name.find('\0') == std::string::npos);
      // The record is the image's bytes where it says it lies, and reads back.
      const std::string encoded = minidump::EncodeCodeViewRecord(record);
      ZQ_FUZZ_CHECK(identity->code_view_offset <= image.size() &&
                    image.substr(identity->code_view_offset, encoded.size()) == encoded);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
      ZQ_FUZZ_CHECK(minidump::ParseCodeViewRecord({bytes, encoded.size()}) == record);
    }
    if (layout == PeLayout::kMapped) mapped = identity;
  }

  // The image mapped at kImageBase completes a dump's module record.
  const std::string original = OneModuleDump();
  std::string dump = original;
  std::size_t writes = 0;
  const ByteReader read_dump = [&](std::uint64_t offset, void* out, std::size_t n) {
    if (offset > dump.size() || n > dump.size() - offset) return false;
    std::memcpy(out, dump.data() + offset, n);
    return true;
  };
  const minidump::ByteWriter write_dump = [&](std::uint64_t offset, const void* bytes, std::size_t n) {
    ++writes;
    // The appended records at the end, then the module record in place.
    ZQ_FUZZ_CHECK(writes <= 2 && (offset == original.size() || offset == sizeof(minidump::Header) +
                                                                              sizeof(minidump::Directory) + 4));
    if (dump.size() < offset + n) dump.resize(offset + n);
    std::memcpy(dump.data() + offset, bytes, n);
    return true;
  };
  const ByteReader read_memory = [&](std::uint64_t address, void* out, std::size_t n) {
    return address >= kImageBase && read(address - kImageBase, out, n);
  };
  minidump::ModuleIdentityReport report;
  std::string why;
  ZQ_FUZZ_CHECK(minidump::CompleteModuleIdentities(read_dump, original.size(), write_dump, read_memory,
                                                   &report, &why));
  minidump::Module module;
  std::memcpy(&module, dump.data() + sizeof(minidump::Header) + sizeof(minidump::Directory) + 4,
              sizeof module);
  const bool agrees = mapped && mapped->size_of_image == kPePages * kPePageSize;
  ZQ_FUZZ_CHECK(report.code_views_added == (agrees && mapped->code_view ? 1u : 0u));
  ZQ_FUZZ_CHECK(report.problem_count == (agrees && (mapped->code_view || mapped->code_view_problem.empty())
                                             ? 0u
                                             : 1u));
  if (agrees) {
    ZQ_FUZZ_CHECK(module.time_date_stamp == mapped->time_date_stamp && module.checksum == mapped->checksum);
  }
  if (report.code_views_added == 1) {
    const minidump::LocationDescriptor where = module.cv_record;
    ZQ_FUZZ_CHECK(where.rva >= original.size() && where.rva % 4 == 0 &&
                  dump.compare(where.rva, where.data_size, minidump::EncodeCodeViewRecord(*mapped->code_view)) ==
                      0);
  } else {
    ZQ_FUZZ_CHECK(module.cv_record.data_size == 0);
  }
  // The dump keeps its directory and its one module list.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(dump.data());
  ZQ_FUZZ_CHECK(minidump::FindStream({bytes, dump.size()}, minidump::kModuleListStream, nullptr).has_value());
  ZQ_FUZZ_CHECK(dump.compare(0, sizeof(minidump::Header) + sizeof(minidump::Directory), original, 0,
                             sizeof(minidump::Header) + sizeof(minidump::Directory)) == 0);
  return 0;
}

}  // namespace zq::fuzz
