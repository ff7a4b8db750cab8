// Reads one module's Crashpad info record (x86-64, little-endian) from
// untrusted process memory: the simple annotations dictionary and the list
// of annotation objects. Portable: memory arrives through a callback.
#ifndef ZQ_PLATFORM_CRASHPAD_INFO_PARSER_H_
#define ZQ_PLATFORM_CRASHPAD_INFO_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zq::platform {

// Reads exactly |size| bytes at |address|; false when they cannot all be read.
using MemoryReader = std::function<bool(std::uint64_t address, void* buffer, std::size_t size)>;

// One entry of the annotation list.
struct AnnotationObject {
  std::string name;
  std::uint16_t type = 0;  // 1: a string
  std::string value;       // the value's bytes as they are
};

// What one module publishes.
struct ModuleAnnotations {
  std::map<std::string, std::string> simple;  // the first entry of a key counts
  std::vector<AnnotationObject> objects;      // in list order (newest first)
};

// Layout facts of the record.
inline constexpr std::uint32_t kCrashpadInfoSignature = 0x43506164;  // "CPad"
inline constexpr std::uint32_t kCrashpadInfoVersion = 1;
inline constexpr std::uint64_t kInfoSimpleDictionaryOffset = 0x20;
inline constexpr std::uint64_t kInfoAnnotationListOffset = 0x30;
inline constexpr std::size_t kInfoMinimumSize = 0x38;
inline constexpr std::size_t kSimpleDictionaryEntries = 64;
inline constexpr std::size_t kSimpleSlotSize = 256;
inline constexpr std::size_t kAnnotationNodeSize = 32;
inline constexpr std::uint16_t kStringAnnotationType = 1;
// Caps on what an untrusted process can make the reader do.
inline constexpr std::size_t kMaxAnnotationNodes = 400;
inline constexpr std::size_t kMaxAnnotationValueSize = 20480;
inline constexpr std::size_t kMaxAnnotationNameSize = 256;

// Parses the info record at |record|. False, with the reason in |error|, on
// a wrong signature, size or version, an unreadable address, a cycle, more
// than kMaxAnnotationNodes nodes or a value larger than
// kMaxAnnotationValueSize; |out| is then unspecified. Does not log.
bool ParseCrashpadInfo(const MemoryReader& read, std::uint64_t record, ModuleAnnotations* out,
                       std::string* error);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_CRASHPAD_INFO_PARSER_H_
