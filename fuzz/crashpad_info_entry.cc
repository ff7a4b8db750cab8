// The reader of a module's Crashpad info record in another process's memory
// (ParseCrashpadInfo), fed a simulated memory: a window of 16 pages at
// kWindowBase whose bytes come from the input (zeros past its end). The
// first two input bytes say which pages cannot be read (bit i: page i); the
// info record lies at the window's start.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "platform/crashpad_info_parser.h"

namespace zq::fuzz {
namespace {

constexpr std::uint64_t kWindowBase = 0x10000;
constexpr std::uint64_t kPageSize = 0x1000;
constexpr std::uint64_t kWindowPages = 16;
constexpr std::uint64_t kWindowSize = kWindowPages * kPageSize;
// The largest single read the caps allow: the simple dictionary.
constexpr std::size_t kLargestRead =
    platform::kSimpleDictionaryEntries * 2 * platform::kSimpleSlotSize;
// Reads one parse may make: record, dictionary, list head, and per node the
// node, two pieces of its name and its value.
constexpr std::size_t kMostReads = 3 + platform::kMaxAnnotationNodes * 4;

struct SimulatedMemory {
  std::string_view bytes;  // from kWindowBase on
  std::uint16_t unreadable_pages = 0;
  std::size_t reads = 0;

  bool Read(std::uint64_t address, void* buffer, std::size_t size) {
    ++reads;
    ZQ_FUZZ_CHECK(size <= kLargestRead);
    if (address < kWindowBase || address - kWindowBase > kWindowSize ||
        size > kWindowSize - (address - kWindowBase)) {
      return false;
    }
    const std::uint64_t offset = address - kWindowBase;
    for (std::uint64_t page = offset / kPageSize; size != 0 && page <= (offset + size - 1) / kPageSize; ++page) {
      if (unreadable_pages & (1u << page)) return false;
    }
    auto* out = static_cast<char*>(buffer);
    std::memset(out, 0, size);
    if (offset < bytes.size()) {
      const std::size_t available = std::min<std::size_t>(size, bytes.size() - offset);
      std::memcpy(out, bytes.data() + offset, available);
    }
    return true;
  }
};

void CheckText(const std::string& text, std::size_t longest) {
  ZQ_FUZZ_CHECK(text.size() <= longest);
  ZQ_FUZZ_CHECK(text.find('\0') == std::string::npos);
}

}  // namespace

int CrashpadInfoFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  SimulatedMemory memory;
  memory.unreadable_pages = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  memory.bytes = std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2);
  const platform::MemoryReader read = [&memory](std::uint64_t address, void* buffer, std::size_t n) {
    return memory.Read(address, buffer, n);
  };

  platform::ModuleAnnotations annotations;
  std::string error;
  const bool ok = platform::ParseCrashpadInfo(read, kWindowBase, &annotations, &error);
  ZQ_FUZZ_CHECK(memory.reads <= kMostReads);
  ZQ_FUZZ_CHECK(ok == error.empty());
  if (!ok) return 0;
  ZQ_FUZZ_CHECK(annotations.simple.size() <= platform::kSimpleDictionaryEntries);
  for (const auto& [key, value] : annotations.simple) {
    ZQ_FUZZ_CHECK(!key.empty());
    CheckText(key, platform::kSimpleSlotSize);
    CheckText(value, platform::kSimpleSlotSize);
  }
  ZQ_FUZZ_CHECK(annotations.objects.size() <= platform::kMaxAnnotationNodes);
  for (const auto& object : annotations.objects) {
    CheckText(object.name, platform::kMaxAnnotationNameSize);
    ZQ_FUZZ_CHECK(!object.value.empty() && object.value.size() <= platform::kMaxAnnotationValueSize);
  }
  // The same memory reads the same again.
  platform::ModuleAnnotations again;
  ZQ_FUZZ_CHECK(platform::ParseCrashpadInfo(read, kWindowBase, &again, &error));
  ZQ_FUZZ_CHECK(again.simple == annotations.simple);
  ZQ_FUZZ_CHECK(again.objects.size() == annotations.objects.size());
  return 0;
}

}  // namespace zq::fuzz
