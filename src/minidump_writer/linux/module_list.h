// The modules of a process (ELF files mapped executable, and the vDSO) and
// the module list stream.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_MODULE_LIST_H_
#define ZQ_MINIDUMP_WRITER_LINUX_MODULE_LIST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "minidump_writer/linux/process_snapshot.h"

namespace zq::minidump_writer::dump {

class MinidumpFileWriter;

struct ModuleInfo {
  std::uint64_t base = 0;  // start of the module's first mapping
  std::uint64_t end = 0;   // end of its last mapping
  std::string name;        // the file's path; "linux-gate.so" for the vDSO
  std::vector<std::uint8_t> build_id;
  // The module's mappings: indices into the snapshot's mapping table.
  std::size_t first_mapping = 0;
  std::size_t last_mapping = 0;
};

inline constexpr std::size_t kMaxModules = 4096;

// The modules found in the process's mappings: runs of mappings of one file
// with at least one executable mapping, and the vDSO. The main executable
// (the module holding AT_ENTRY) comes first. Build ids are read from the
// images in memory, else from their files; without the process's memory
// (a null ProcessSnapshot::memory) from the files alone, each only when its
// inode and device are the mapping's. At most kMaxModules.
std::vector<ModuleInfo> FindModules(const ProcessSnapshot& process);

// Appends the module list stream: names, CodeView records ('BpEL' and the
// build id) and the list. False on a write failure.
bool WriteModuleList(MinidumpFileWriter& writer, const std::vector<ModuleInfo>& modules);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_MODULE_LIST_H_
