/*
 * Turns a crash snapshot into a dump without reading the crashed process's memory. It first fills
 * a process description with a single thread and a null memory pointer, so that the stream writers
 * shared with other dumps can work from it. The stack bytes are then appended and their location
 * recorded, which must happen before the thread list is written, because that step looks memory up
 * there. One success flag runs through all steps, so the first failure skips the rest.
 */
#include "minidump_writer/linux/minimal_dump.h"

#include <elf.h>

#include <cerrno>
#include <ctime>

#include "minidump_writer/linux/full_memory.h"
#include "minidump_writer/linux/minidump_file_writer.h"
#include "minidump_writer/linux/module_list.h"
#include "minidump_writer/linux/process_streams.h"
#include "minidump_writer/linux/thread_list.h"

namespace zq::minidump_writer::dump {
namespace {

// Directory entries reserved for the streams made here; the user streams' entries come on top.
constexpr std::uint32_t kOwnStreamCount = 8;

// An auxiliary vector of AT_ENTRY alone: FindModules puts the module that
// holds it first.
std::string EntryAuxv(std::uint64_t entry) {
  // The AT_NULL entry ends the vector, as in the kernel's own layout.
  const Elf64_auxv_t entries[2] = {{AT_ENTRY, {entry}}, {AT_NULL, {0}}};
  return std::string(reinterpret_cast<const char*>(entries), sizeof entries);
}

// The stream types this writer makes; a user stream of one is left out.
bool IsWrittenHere(std::uint32_t type) {
  for (const std::uint32_t own : {minidump::kUnusedStream, minidump::kThreadListStream, minidump::kModuleListStream,
                                  minidump::kMemoryListStream, minidump::kExceptionStream, minidump::kSystemInfoStream,
                                  minidump::kMemoryInfoListStream, minidump::kLinuxMapsStream}) {
    if (type == own) return true;
  }
  return false;
}

}  // namespace

// Owns neither the descriptor nor its closing. The dump is complete only when the writer's last
// step succeeds; on failure the file may hold partial data.
int WriteMinimalDump(int fd, const CrashSnapshot& snapshot, std::uint32_t dump_flags,
                     const std::vector<minidump::MinidumpUserStream>& user_streams) {
  ProcessSnapshot process;
  process.pid = static_cast<pid_t>(snapshot.process_id);
  process.maps_text = snapshot.maps;
  process.mappings = MappingTable(ParseProcMaps(process.maps_text));
  // With no entry address the vector stays empty.
  if (snapshot.entry != 0) process.auxv = EntryAuxv(snapshot.entry);
  process.crashing_tid = static_cast<pid_t>(snapshot.thread_id);
  process.crash = snapshot.crash;
  process.threads.push_back({process.crashing_tid, snapshot.crash.context, 0});
  // No process memory: build ids come from the files.
  const std::vector<ModuleInfo> modules = FindModules(process);

  MinidumpFileWriter writer(fd, kOwnStreamCount + static_cast<std::uint32_t>(user_streams.size()));
  MemoryPlan plan;
  WrittenMemory written;
  const std::uint64_t stack_end = snapshot.stack_address + snapshot.stack.size();
  minidump::LocationDescriptor stack_bytes{};
  bool ok = WriteSystemInfo(writer) && writer.Align(16) &&
            writer.Append(snapshot.stack.data(), snapshot.stack.size(), &stack_bytes);
  if (ok && !snapshot.stack.empty()) {
    plan.stacks.push_back({snapshot.stack_address, stack_end});
    written.Add(snapshot.stack_address, stack_end, stack_bytes.rva);
  } else {
    // The plan holds one stack range per thread, so the only thread gets an empty range when no
    // stack was copied.
    plan.stacks.push_back({});
  }
  if (ok) {
    const minidump::MemoryDescriptor descriptor{snapshot.stack_address, stack_bytes};
    const minidump::MemoryListHeader header{snapshot.stack.empty() ? 0u : 1u};
    minidump::LocationDescriptor where{};
    // The descriptor must follow the header with no padding between them, since one location
    // covers both. That location starts as the header's alone and is widened below; with an empty
    // stack the list has a count of 0 and no descriptor.
    ok = writer.Align(8) && writer.AppendObject(header, &where) &&
         (snapshot.stack.empty() || writer.AppendObject(descriptor));
    where.data_size = static_cast<std::uint32_t>(sizeof header + header.number_of_memory_ranges * sizeof descriptor);
    ok = ok && writer.AddStream(minidump::kMemoryListStream, where);
  }
  minidump::LocationDescriptor crash_context{};
  ok = ok && WriteThreadList(writer, process, plan, written, &crash_context) &&
       WriteExceptionStream(writer, process, crash_context) && WriteModuleList(writer, modules);
  if (ok && !process.maps_text.empty()) {
    minidump::LocationDescriptor where{};
    ok = writer.Append(process.maps_text.data(), process.maps_text.size(), &where) &&
         writer.AddStream(minidump::kLinuxMapsStream, where);
  }
  for (const minidump::MinidumpUserStream& stream : user_streams) {
    // User streams are skipped by type, even when this dump made no such stream, as with an empty
    // map text.
    if (!ok || IsWrittenHere(stream.type)) continue;
    minidump::LocationDescriptor where{};
    ok = writer.Align(8) && writer.Append(stream.data.data(), stream.data.size(), &where) &&
         writer.AddStream(stream.type, where);
  }
  if (ok) ok = WriteMemoryInfoList(writer, process.mappings, modules);
  if (ok) ok = writer.Finish(dump_flags, static_cast<std::uint32_t>(std::time(nullptr)));
  // A step can fail without the writer recording an errno, and EIO then keeps the result from
  // reading as 0.
  return ok ? 0 : (writer.error() != 0 ? writer.error() : EIO);
}

}  // namespace zq::minidump_writer::dump
