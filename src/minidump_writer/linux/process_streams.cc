/*
 * Writes the streams that describe the system and the process: processor and kernel, process
 * times, copies of text files, and the dynamic linker's state. Data comes from CPUID, system
 * calls, capped reads of files, and the process description. Most sources are optional: a missing
 * one leaves fields at zero or drops its stream, while a failed write to the dump returns false.
 * Each writer appends strings and arrays before the structure that holds their offsets, then
 * registers the stream.
 */
#include "minidump_writer/linux/process_streams.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "minidump_writer/linux/minidump_file_writer.h"
#include "platform/linux/elf_image.h"

namespace zq::minidump_writer::dump {
namespace {

constexpr std::size_t kCpuInfoCap = 1 << 20;
constexpr std::size_t kStatusCap = 64 << 10;
constexpr std::size_t kCmdLineCap = 128 << 10;
constexpr std::size_t kReleaseCap = 64 << 10;

// An empty text still gets a directory entry, with size 0.
bool AppendStream(MinidumpFileWriter& writer, std::uint32_t type, const std::string& data) {
  minidump::LocationDescriptor where{};
  return writer.Append(data.data(), data.size(), &where) && writer.AddStream(type, where);
}

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// Fills what CPUID offers and returns early when a leaf is unsupported, leaving the remaining
// fields at zero.
void FillCpuInformation(minidump::SystemInfo* info) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return;
  // CPUID returns the vendor text in the order EBX, EDX, ECX, so "Genu", "ineI", "ntel" reads
  // correctly only when stored this way.
  info->cpu.x86.vendor_id[0] = ebx;
  info->cpu.x86.vendor_id[1] = edx;
  info->cpu.x86.vendor_id[2] = ecx;
  const bool amd = ebx == 0x68747541;  // "Auth"enticAMD
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return;
  info->cpu.x86.version_information = eax;
  info->cpu.x86.feature_information = edx;
  // Family and model with their extended parts, as Intel and AMD define them.
  unsigned family = (eax >> 8) & 0xf, model = (eax >> 4) & 0xf;
  // The extended family is added only when the base family is 0xF. The model's extension supplies
  // its upper four bits, and the test uses the family after this addition.
  if (family == 0xf) family += (eax >> 20) & 0xff;
  if (family >= 6) model += ((eax >> 16) & 0xf) << 4;
  info->processor_level = static_cast<std::uint16_t>(family);
  // Model in the high byte, stepping in the low one. A signature of 0x000906EA gives family 6,
  // model 0x9E and stepping 0xA, so the level is 6 and the revision 0x9E0A.
  info->processor_revision = static_cast<std::uint16_t>(model << 8 | (eax & 0xf));
  if (amd && __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
    info->cpu.x86.amd_extended_cpu_features = ebx;
}

}  // namespace

// Returns nothing when the file can't be opened or isn't regular. A read error later on ends the
// loop like end of file, so the content may be cut short, as it may be at the cap.
std::optional<std::string> ReadFileCapped(const std::string& path, std::size_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // rejects it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string content;
  char chunk[64 * 1024];
  // Reads until end of file rather than by the reported size, which is 0 for many files under
  // /proc.
  while (content.size() < cap) {
    const ssize_t n = read(fd, chunk, std::min(sizeof chunk, cap - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

bool WriteSystemInfo(MinidumpFileWriter& writer) {
  minidump::SystemInfo info{};
  info.processor_architecture = minidump::kProcessorArchitectureAmd64;
  info.platform_id = minidump::kPlatformLinux;
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  // The field is one byte, and sysconf gives -1 on failure; the clamp turns that into 1 and a
  // count of 300 into 255.
  info.number_of_processors = static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255));
  FillCpuInformation(&info);
  utsname name{};
  std::string text = "Linux";
  if (uname(&name) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    // Parsing stops at the first mismatch: "5.15.0-91-generic" gives 5, 15 and 0, and numbers that
    // are not found stay 0.
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    info.major_version = major, info.minor_version = minor, info.build_number = patch;
    text = std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
  }
  minidump::LocationDescriptor where{};
  return writer.AppendString(text, &info.csd_version_rva) && writer.Align(8) &&
         writer.AppendObject(info, &where) && writer.AddStream(minidump::kSystemInfoStream, where);
}

// The process id is written in any case. The times are added, and their flag set, only when both
// files were read and hold the needed fields.
bool WriteMiscInfo(MinidumpFileWriter& writer, pid_t pid) {
  minidump::MiscInfo info{};
  info.size_of_info = sizeof info;
  info.flags1 = minidump::kMiscProcessId;
  info.process_id = static_cast<std::uint32_t>(pid);
  // /proc/<pid>/stat: the fields after the command name, which ends at the
  // last ')'; utime, stime and starttime are fields 14, 15 and 22.
  const auto stat = ReadFileCapped(ProcPath(pid, "stat"), 4096);
  const auto system_stat = ReadFileCapped("/proc/stat", 1 << 20);
  // Searching from the end matters because the command name may itself contain spaces and ')'.
  const std::size_t close_paren = stat ? stat->rfind(')') : std::string::npos;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (close_paren != std::string::npos && system_stat && ticks > 0) {
    std::istringstream fields(stat->substr(close_paren + 1));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    const std::size_t btime_at = system_stat->find("\nbtime ");
    // The first value after the name is field 3, so field n sits at index n - 3: 14, 15 and 22 are
    // at 11, 12 and 19, and at least 20 values are needed.
    if (values.size() > 19 && btime_at != std::string::npos) {
      // Skips the 7 characters of the search text, newline included, to reach the boot time in
      // seconds.
      const unsigned long long btime =
          std::strtoull(system_stat->c_str() + btime_at + 7, nullptr, 10);
      const unsigned long long utime = std::strtoull(values[11].c_str(), nullptr, 10);
      const unsigned long long stime = std::strtoull(values[12].c_str(), nullptr, 10);
      const unsigned long long start = std::strtoull(values[19].c_str(), nullptr, 10);
      info.flags1 |= minidump::kMiscProcessTimes;
      // The start time counts clock ticks since boot. With 100 ticks a second, a start of 12345
      // adds 123 whole seconds to the boot time.
      info.process_create_time = static_cast<std::uint32_t>(btime + start / ticks);
      info.process_user_time = static_cast<std::uint32_t>(utime / ticks);
      info.process_kernel_time = static_cast<std::uint32_t>(stime / ticks);
    }
  }
  minidump::LocationDescriptor where{};
  return writer.Align(8) && writer.AppendObject(info, &where) &&
         writer.AddStream(minidump::kMiscInfoStream, where);
}

bool WriteLinuxTextStreams(MinidumpFileWriter& writer, const ProcessSnapshot& process) {
  struct Source {
    std::uint32_t type;
    std::optional<std::string> data;
  };
  std::optional<std::string> release = ReadFileCapped("/etc/lsb-release", kReleaseCap);
  // The second file stands in only when the first can't be read, and its text goes out under the
  // same stream type.
  if (!release) release = ReadFileCapped("/etc/os-release", kReleaseCap);
  const Source sources[] = {
      {minidump::kLinuxCpuInfoStream, ReadFileCapped("/proc/cpuinfo", kCpuInfoCap)},
      {minidump::kLinuxProcStatusStream,
       ReadFileCapped(ProcPath(process.pid, "status"), kStatusCap)},
      {minidump::kLinuxLsbReleaseStream, release},
      {minidump::kLinuxCmdLineStream,
       ReadFileCapped(ProcPath(process.pid, "cmdline"), kCmdLineCap)},
      {minidump::kLinuxAuxvStream, process.auxv},
      {minidump::kLinuxMapsStream, process.maps_text},
  };
  for (const Source& source : sources) {
    // A source that couldn't be read is skipped without failing the dump. The auxiliary vector and
    // the map always have a value, so their streams are written even when empty.
    if (source.data && !AppendStream(writer, source.type, *source.data)) return false;
  }
  return true;
}

// Needs a non-null process memory pointer, as it is dereferenced at once. When no linker state is
// found, the stream is left out and the call still succeeds.
bool WriteDsoDebug(MinidumpFileWriter& writer, const ProcessSnapshot& process) {
  const auto state = ReadDynamicLinkerState(*process.memory, process.mappings, process.auxv);
  if (!state) return true;
  std::vector<minidump::LinkMap64> entries(state->objects.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LinkMapEntry& object = state->objects[i];
    // The name's offset is filled in by the string append just below, so the array can be written
    // only after this loop.
    entries[i] = {object.addr, 0, 0, object.ld};
    if (!writer.AppendString(object.name, &entries[i].name)) return false;
  }
  minidump::LocationDescriptor map{};
  if (!writer.Align(8) ||
      !writer.Append(entries.data(), entries.size() * sizeof(minidump::LinkMap64), &map))
    return false;
  minidump::DsoDebug64 debug{};
  debug.version = state->version;
  // With no objects the offset is 0 instead of the position of an empty array.
  debug.map = entries.empty() ? 0 : map.rva;
  debug.dso_count = static_cast<std::uint32_t>(entries.size());
  debug.brk = state->brk;
  debug.ldbase = state->ldbase;
  debug.dynamic = state->dynamic;
  minidump::LocationDescriptor where{};
  // The dynamic section must directly follow the structure, because the stream's size, set below,
  // spans both.
  if (!writer.Align(8) || !writer.AppendObject(debug, &where) ||
      !writer.Append(state->dynamic_section.data(), state->dynamic_section.size()))
    return false;
  where.data_size = static_cast<std::uint32_t>(sizeof debug + state->dynamic_section.size());
  return writer.AddStream(minidump::kLinuxDsoDebugStream, where);
}

}  // namespace zq::minidump_writer::dump
