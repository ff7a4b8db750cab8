/*
 * Fills gaps in a minidump's module records from the PE headers of the images in the dumped
 * process. CompleteModuleIdentities has FindModuleList locate the one module list, loads its
 * records and edits them in memory while collecting new CodeView records in a buffer. The dump is
 * written only after the last module has been handled: first the buffer past the old end, then the
 * changed span of records. Damage to the dump's own structures ends the run with false, while
 * trouble with a single module goes into the report and the loop moves on.
 */
#include "minidump/module_identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "minidump/minidump_directory.h"
#include "minidump/minidump_format.h"

namespace zq::minidump {
namespace {

constexpr std::uint64_t kMaxRvaEnd = std::numeric_limits<Rva>::max();

std::string AddressText(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The location of the dump's one module list stream, read through |read|;
// nullopt with the reason in |why|.
std::optional<StreamLocation> FindModuleList(const ByteReader& read, std::uint64_t dump_size,
                                             std::string* why) {
  Header header;
  if (dump_size < sizeof header || !read(0, &header, sizeof header)) {
    *why = "minidump header unreadable";
    return std::nullopt;
  }
  // Only the low 16 bits hold the format version; the high half is left to the writer of the dump.
  if (header.signature != kHeaderSignature || (header.version & 0xffff) != kHeaderVersion) {
    *why = "not a minidump";
    return std::nullopt;
  }
  if (header.number_of_streams > kMaxStreams) {
    *why = std::to_string(header.number_of_streams) + " streams, more than " + std::to_string(kMaxStreams);
    return std::nullopt;
  }
  std::vector<Directory> directory(header.number_of_streams);
  const std::uint64_t directory_size = directory.size() * sizeof(Directory);
  // directory_size has 64 bits, so the sum cannot wrap round and pass the check with an RVA near 4
  // GiB.
  if (header.stream_directory_rva + directory_size > dump_size ||
      !read(header.stream_directory_rva, directory.data(), directory_size)) {
    *why = "stream directory unreadable";
    return std::nullopt;
  }
  std::optional<StreamLocation> found;
  for (const Directory& entry : directory) {
    if (entry.stream_type != kModuleListStream) continue;
    if (found) {
      *why = "more than one module list";
      return std::nullopt;
    }
    found = StreamLocation{entry.location.rva, entry.location.data_size};
  }
  if (!found) *why = "no module list";
  return found;
}

}  // namespace

bool CompleteModuleIdentities(const ByteReader& read_dump, std::uint64_t dump_size,
                              const ByteWriter& write_dump, const ByteReader& read_memory,
                              ModuleIdentityReport* report, std::string* why) {
  *report = {};
  const std::optional<StreamLocation> list = FindModuleList(read_dump, dump_size, why);
  if (!list) return false;
  ModuleListHeader header;
  if (std::uint64_t{list->rva} + list->size > dump_size || list->size < sizeof header ||
      !read_dump(list->rva, &header, sizeof header)) {
    *why = "module list unreadable";
    return false;
  }
  if (header.number_of_modules > kMaxIdentityModules) {
    *why = std::to_string(header.number_of_modules) + " modules, more than " +
           std::to_string(kMaxIdentityModules);
    return false;
  }
  const std::uint64_t records_size = std::uint64_t{header.number_of_modules} * sizeof(Module);
  std::uint64_t first = list->rva + sizeof header;
  // Some writers pad the count to 8 bytes; the stream's size tells.
  if (list->size == sizeof header + 4 + records_size) first += 4;
  std::vector<Module> modules(header.number_of_modules);
  if (first + records_size > std::uint64_t{list->rva} + list->size ||
      !read_dump(first, modules.data(), records_size)) {
    *why = "module records unreadable";
    return false;
  }
  report->modules = header.number_of_modules;

  // Rounds up to a multiple of 4: a dump of 1001 bytes gives 1004, and the buffer starts with 3
  // zero bytes to fill the gap.
  const std::uint64_t append_at = (dump_size + 3) & ~std::uint64_t{3};
  std::string appended(append_at - dump_size, '\0');
  std::size_t changed_begin = modules.size();
  std::size_t changed_end = 0;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    Module& module = modules[i];
    const bool wants_code_view = module.cv_record.data_size == 0;
    if (!wants_code_view && module.time_date_stamp != 0 && module.size_of_image != 0 &&
        module.checksum != 0) {
      continue;
    }
    const std::uint64_t base = module.base_of_image;
    const auto problem = [&](const std::string& reason) {
      if (report->problems.size() < kMaxIdentityProblems)
        report->problems.push_back("module at " + AddressText(base) + ": " + reason);
      ++report->problem_count;
    };
    // Turns an offset in the image into an address of the process. An offset that would carry the
    // sum past 64 bits fails instead of wrapping round to low memory.
    const ByteReader read_image = [&](std::uint64_t offset, void* out, std::size_t size) {
      return offset <= std::numeric_limits<std::uint64_t>::max() - base &&
             read_memory(base + offset, out, size);
    };
    std::string reason;
    const std::optional<PeIdentity> pe = ReadPeIdentity(read_image, PeLayout::kMapped, &reason);
    if (!pe) {
      problem(reason);
      continue;
    }
    // A differing value suggests another image at this base, whose identity would send symbol
    // lookups astray. Zero fields cannot disagree, and the checksum is not compared.
    if ((module.time_date_stamp != 0 && module.time_date_stamp != pe->time_date_stamp) ||
        (module.size_of_image != 0 && module.size_of_image != pe->size_of_image)) {
      problem("its headers disagree with its module record");
      continue;
    }
    // Compared twice: after the fields are filled, to count code ids, and after the CodeView step,
    // to find the range to write. A header value of zero changes nothing and is not counted.
    const Module before = module;
    if (module.time_date_stamp == 0) module.time_date_stamp = pe->time_date_stamp;
    if (module.size_of_image == 0) module.size_of_image = pe->size_of_image;
    if (module.checksum == 0) module.checksum = pe->checksum;
    if (std::memcmp(&before, &module, sizeof module) != 0) ++report->code_ids_filled;
    if (wants_code_view && pe->code_view) {
      const std::string record = EncodeCodeViewRecord(*pe->code_view);
      const std::uint64_t rva = dump_size + appended.size();
      if (rva + record.size() > kMaxRvaEnd) {
        problem("the dump is too large for its CodeView record");
      } else {
        module.cv_record = {static_cast<std::uint32_t>(record.size()), static_cast<Rva>(rva)};
        appended += record;
        // Pads for the next record while cv_record keeps the unpadded size. With 1001 bytes of
        // dump, 3 of padding and a record of 35, the buffer grows from 38 to 39, ending at offset
        // 1040.
        appended.resize(((dump_size + appended.size() + 3) & ~std::uint64_t{3}) - dump_size, '\0');
        ++report->code_views_added;
      }
    } else if (wants_code_view && !pe->code_view_problem.empty()) {
      problem(pe->code_view_problem);
    }
    if (std::memcmp(&before, &module, sizeof module) != 0) {
      // One span covers all changes: if records 2 and 5 changed, 2 to 5 are written, with 3 and 4
      // going back as they were read.
      changed_begin = std::min(changed_begin, i);
      changed_end = i + 1;
    }
  }
  if (changed_begin >= changed_end) return true;
  // Tests the count because the buffer may hold alignment bytes alone. A failure here returns with
  // no module record touched.
  if (report->code_views_added > 0 && !write_dump(dump_size, appended.data(), appended.size())) {
    *why = "writing " + std::to_string(appended.size()) + " bytes of CodeView records failed";
    return false;
  }
  if (!write_dump(first + changed_begin * sizeof(Module), &modules[changed_begin],
                  (changed_end - changed_begin) * sizeof(Module))) {
    *why = "rewriting the module records failed";
    return false;
  }
  return true;
}

}  // namespace zq::minidump
