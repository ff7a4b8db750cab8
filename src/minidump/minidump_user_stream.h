// A stream that the caller adds to a dump beside the ones the writer makes.
#ifndef ZQ_MINIDUMP_MINIDUMP_USER_STREAM_H_
#define ZQ_MINIDUMP_MINIDUMP_USER_STREAM_H_

#include <cstdint>
#include <string>

namespace zq::minidump {

// A stream that the caller adds to the dump (MINIDUMP_USER_STREAM): its
// stream type and its bytes.
struct MinidumpUserStream {
  std::uint32_t type = 0;
  std::string data;
};

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_MINIDUMP_USER_STREAM_H_
