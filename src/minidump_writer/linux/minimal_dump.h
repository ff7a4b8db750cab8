// The minimal dump: what a crash snapshot (snapshot_area.h) holds, written
// as a regular dump that stack walkers read, for a crashed process that the
// reporter may not trace.
#ifndef ZQ_MINIDUMP_WRITER_LINUX_MINIMAL_DUMP_H_
#define ZQ_MINIDUMP_WRITER_LINUX_MINIMAL_DUMP_H_

#include <vector>

#include "minidump/minidump_user_stream.h"
#include "minidump_writer/linux/snapshot_area.h"

namespace zq::minidump_writer::dump {

// Writes into |fd| (freshly created): system information, the crashed
// thread alone with its context and copied stack, the exception, the
// modules of the snapshot's map (build ids from their files on disk, taken
// only when the file is the one mapped), the memory information and the
// map as a Linux stream, and |user_streams| (one of a type the writer makes
// itself is left out). Returns 0, or the errno of the failed write.
int WriteMinimalDump(int fd, const CrashSnapshot& snapshot, std::uint32_t dump_flags,
                     const std::vector<minidump::MinidumpUserStream>& user_streams);

}  // namespace zq::minidump_writer::dump

#endif  // ZQ_MINIDUMP_WRITER_LINUX_MINIMAL_DUMP_H_
