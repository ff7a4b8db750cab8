/*
 * Writes the threads' register contexts, the thread list that points to them, and the exception
 * stream. WriteThreadList comes first, since it reports where the crashing thread's context went
 * and WriteExceptionStream points to that same copy. Stack bytes are not written here; their
 * locations are looked up in |memory|. |plan|.stacks must run parallel to the process's threads,
 * as both are read with one index.
 */
#include "minidump_writer/linux/thread_list.h"

#include "minidump_writer/linux/minidump_file_writer.h"

namespace zq::minidump_writer::dump {

bool WriteThreadList(MinidumpFileWriter& writer, const ProcessSnapshot& process,
                     const MemoryPlan& plan, const WrittenMemory& memory,
                     minidump::LocationDescriptor* crash_context) {
  *crash_context = {};
  std::vector<minidump::Thread> entries(process.threads.size());
  for (std::size_t i = 0; i < process.threads.size(); ++i) {
    const ThreadSnapshot& thread = process.threads[i];
    minidump::Thread& entry = entries[i];
    entry = {};
    entry.thread_id = static_cast<std::uint32_t>(thread.tid);
    entry.teb = thread.thread_pointer;
    if (!writer.Align(16) || !writer.AppendObject(thread.context, &entry.thread_context))
      return false;
    if (thread.tid == process.crashing_tid) *crash_context = entry.thread_context;
    const StackRange& stack = plan.stacks[i];
    // A thread with no planned stack still gets an address, its stack pointer.
    entry.stack.start_of_memory_range = stack.end > stack.start ? stack.start : thread.context.rsp;
    entry.stack.memory = memory.Find(stack.start, stack.end);
  }
  const minidump::ThreadListHeader header{static_cast<std::uint32_t>(entries.size())};
  minidump::LocationDescriptor where{};
  // The array must follow the header directly, with no alignment between. |where| first covers the
  // header alone and is widened below: three 48-byte threads give 4 + 3 * 48 = 148 bytes.
  if (!writer.Align(8) || !writer.AppendObject(header, &where) ||
      !writer.Append(entries.data(), entries.size() * sizeof(minidump::Thread)))
    return false;
  where.data_size =
      static_cast<std::uint32_t>(sizeof header + entries.size() * sizeof(minidump::Thread));
  return writer.AddStream(minidump::kThreadListStream, where);
}

bool WriteExceptionStream(MinidumpFileWriter& writer, const ProcessSnapshot& process,
                          minidump::LocationDescriptor crash_context) {
  // A dump without a crash is no failure; it just has no exception stream.
  if (!process.crash) return true;
  // A size of 0 means that the thread list held no crashing thread, so its context is written now.
  if (crash_context.data_size == 0 &&
      (!writer.Align(16) || !writer.AppendObject(process.crash->context, &crash_context)))
    return false;
  minidump::ExceptionStream stream{};
  stream.thread_id = static_cast<std::uint32_t>(process.crashing_tid);
  // SIGSEGV (11) with SEGV_MAPERR (1) gives code 11 and flags 1.
  stream.exception_record.exception_code = static_cast<std::uint32_t>(process.crash->signal_number);
  stream.exception_record.exception_flags = static_cast<std::uint32_t>(process.crash->code);
  stream.exception_record.exception_address = CrashAddress(*process.crash);
  stream.thread_context = crash_context;
  minidump::LocationDescriptor where{};
  return writer.Align(8) && writer.AppendObject(stream, &where) &&
         writer.AddStream(minidump::kExceptionStream, where);
}

}  // namespace zq::minidump_writer::dump
