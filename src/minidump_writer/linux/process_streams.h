// Streams that describe the system and the process: system information,
// misc information, the Linux text streams and the dynamic linker's list.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_PROCESS_STREAMS_H_
#define ZQ_MINIDUMP_WRITER_LINUX_PROCESS_STREAMS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "minidump_writer/linux/process_snapshot.h"

namespace zq::minidump_writer::dump {

class MinidumpFileWriter;

// The content of the file at |path|, at most |cap| bytes; nullopt when it
// cannot be opened or is not a regular file. Never waits on a FIFO.
std::optional<std::string> ReadFileCapped(const std::string& path, std::size_t cap);

// Each function appends its stream and returns false on a write failure
// only: missing sources leave their stream out.

// AMD64 and Linux (0x8201), the CPU's cpuid identification, the kernel
// release as the version numbers and "Linux <release> <version> <machine>"
// as the CSD text.
bool WriteSystemInfo(MinidumpFileWriter& writer);

// The process id, its start time and its user and kernel times.
bool WriteMiscInfo(MinidumpFileWriter& writer, pid_t pid);

// /proc/cpuinfo, the process's status, cmdline, auxv and maps, and the
// system's lsb-release (else os-release). Never the environment: it may hold
// secrets.
bool WriteLinuxTextStreams(MinidumpFileWriter& writer, const ProcessSnapshot& process);

// r_debug and its list of loaded objects (DsoDebug64, LinkMap64 array, names)
// followed by the main executable's dynamic section.
bool WriteDsoDebug(MinidumpFileWriter& writer, const ProcessSnapshot& process);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_PROCESS_STREAMS_H_
