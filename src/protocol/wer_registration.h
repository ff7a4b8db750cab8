// The block that the Windows client registers with Windows Error Reporting
// beside its runtime exception module (zq_crash_wer.dll): WER hands its
// address, an address in the crashed process, to the module, which reads
// the reporter's path from it and writes the crash's exception record,
// context and pointers into it for the reporter to read. Little-endian,
// 64-bit layout; the module reads it as untrusted memory.
#ifndef ZQ_PROTOCOL_WER_REGISTRATION_H_
#define ZQ_PROTOCOL_WER_REGISTRATION_H_

#include <cstddef>
#include <cstdint>

namespace zq::protocol {

inline constexpr std::uint32_t kWerRegistrationMagic = 0x4557515A;  // "ZQWE"
inline constexpr std::uint32_t kWerRegistrationVersion = 1;
// UTF-16 code units of the reporter's path, its terminator included.
inline constexpr std::size_t kWerReporterPathUnits = 1024;

// Byte offsets of the block's fields.
namespace wer_offset {
inline constexpr std::size_t kMagic = 0;         // 4 bytes
inline constexpr std::size_t kVersion = 4;       // 4 bytes
inline constexpr std::size_t kWaitMs = 8;        // 4 bytes: the release's wait
inline constexpr std::size_t kReporterPath = 16;  // kWerReporterPathUnits UTF-16 units, NUL-terminated
// Written by the module at a crash: EXCEPTION_POINTERS (16 bytes) pointing
// at the EXCEPTION_RECORD (152 bytes) and the CONTEXT (1232 bytes, 16-byte
// aligned) that follow it.
inline constexpr std::size_t kPointers = kReporterPath + 2 * kWerReporterPathUnits;
inline constexpr std::size_t kRecord = kPointers + 16;
inline constexpr std::size_t kContext = kRecord + 160;
}  // namespace wer_offset

inline constexpr std::size_t kWerExceptionRecordSize = 152;
inline constexpr std::size_t kWerContextSize = 1232;
// The whole block; its address is 16-byte aligned.
inline constexpr std::size_t kWerRegistrationSize = wer_offset::kContext + kWerContextSize;
static_assert(wer_offset::kContext % 16 == 0, "CONTEXT must be 16-byte aligned");

// The module's file name, beside the reporter.
inline constexpr wchar_t kWerModuleName[] = L"zq_crash_wer.dll";

}  // namespace zq::protocol

#endif  // ZQ_PROTOCOL_WER_REGISTRATION_H_
