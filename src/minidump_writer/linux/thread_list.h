// The thread list and exception streams.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_THREAD_LIST_H_
#define ZQ_MINIDUMP_WRITER_LINUX_THREAD_LIST_H_

#include "minidump/minidump_format.h"
#include "minidump_writer/linux/memory_list.h"
#include "minidump_writer/linux/process_snapshot.h"

namespace zq::minidump_writer::dump {

class MinidumpFileWriter;

// Appends every thread's context and the thread list stream; each thread's
// stack names its bytes inside the memory list. |crash_context| receives the
// location of the crashing thread's context (empty when it is not listed).
// False on a write failure.
bool WriteThreadList(MinidumpFileWriter& writer, const ProcessSnapshot& process,
                     const MemoryPlan& plan, const WrittenMemory& memory,
                     minidump::LocationDescriptor* crash_context);

// Appends the exception stream: the crashing thread, the signal number as
// the code, si_code as the flags, CrashAddress() and the crash context
// (|crash_context|, or a copy appended here). Nothing when the process's
// crash record could not be read. False on a write failure.
bool WriteExceptionStream(MinidumpFileWriter& writer, const ProcessSnapshot& process,
                          minidump::LocationDescriptor crash_context);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_THREAD_LIST_H_
