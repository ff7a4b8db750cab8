/*
 * Collects crash annotations from the modules loaded in a process. The module list comes first;
 * then FindInfoSection walks a module's PE headers in the target's memory to find its info
 * section, and ParseCrashpadInfo reads the record there. Only a failed module listing fails the
 * whole call: a module that can't be parsed is still returned, with its own ok and error.
 */
#include "platform/crashpad_annotations.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>

#include "platform/process.h"
#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

constexpr std::size_t kMaxModuleCount = 4096;
constexpr std::uint16_t kMaxSections = 96;
constexpr char kInfoSectionName[8] = {'C', 'P', 'A', 'D', 'i', 'n', 'f', 'o'};

// The address of the image's "CPADinfo" section, or 0 when it has none.
std::uint64_t FindInfoSection(const MemoryReader& read, std::uint64_t base) {
  std::uint32_t pe_offset = 0;
  // The DOS header holds the PE header's offset at 0x3C; the bound rejects implausible values.
  if (!read(base + 0x3C, &pe_offset, sizeof pe_offset) || pe_offset > 0x10000) return 0;
  std::uint8_t headers[24];  // signature and file header
  if (!read(base + pe_offset, headers, sizeof headers) || std::memcmp(headers, "PE\0\0", 4) != 0)
    return 0;
  const std::uint16_t sections = headers[6] | headers[7] << 8;
  const std::uint16_t optional_size = headers[20] | headers[21] << 8;
  if (sections > kMaxSections) return 0;
  // The section table follows the optional header: offset 0x100 with optional size 0xF0 gives
  // 0x100 + 24 + 0xF0 = 0x208.
  const std::uint64_t table = base + pe_offset + sizeof headers + optional_size;
  for (std::uint16_t i = 0; i < sections; ++i) {
    std::uint8_t section[40];
    if (!read(table + i * sizeof section, section, sizeof section)) return 0;
    // The name fills all eight bytes, so it has no terminator and is compared whole.
    if (std::memcmp(section, kInfoSectionName, sizeof kInfoSectionName) != 0) continue;
    std::uint32_t rva = 0;
    std::memcpy(&rva, section + 12, sizeof rva);
    return base + rva;
  }
  return 0;
}

}  // namespace

std::optional<std::vector<ModuleAnnotationsRead>> ReadCrashpadAnnotations(NativeHandleValue process) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process);
  std::vector<HMODULE> list(256);
  DWORD needed = 0;
  for (;;) {
    if (!K32EnumProcessModulesEx(handle, list.data(), static_cast<DWORD>(list.size() * sizeof(HMODULE)),
                                 &needed, LIST_MODULES_ALL))
      return std::nullopt;
    const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), kMaxModuleCount);
    if (count <= list.size()) {
      list.resize(count);
      break;
    }
    // The list was too short: ask again with room for the count just reported.
    list.resize(count);
  }
  const MemoryReader read = [&](std::uint64_t address, void* buffer, std::size_t size) {
    return ReadProcessMemory(process, address, buffer, size);
  };
  std::vector<ModuleAnnotationsRead> modules;
  for (HMODULE module_handle : list) {
    wchar_t name[MAX_PATH * 2] = {};
    const DWORD length = K32GetModuleFileNameExW(handle, module_handle, name, MAX_PATH * 2);
    ModuleAnnotationsRead module;
    module.module_name = WideToUtf8(std::wstring_view(name, length));
    const std::uint64_t base = reinterpret_cast<std::uintptr_t>(module_handle);
    const std::uint64_t record = FindInfoSection(read, base);
    // No section is not an error; it leaves the annotations empty.
    module.ok = record == 0 || ParseCrashpadInfo(read, record, &module.annotations, &module.error);
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace zq::platform
