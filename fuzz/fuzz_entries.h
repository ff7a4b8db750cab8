// The fuzz targets' bodies. Each runs one input through a reader of outside
// data and checks what it can about the result; a broken property ends in
// FuzzCheckFailed. Linked into the libFuzzer programs and into the replay
// test of the ordinary test suite.
#ifndef ZQ_FUZZ_FUZZ_ENTRIES_H_
#define ZQ_FUZZ_FUZZ_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zq::fuzz {

// The body of one target: always returns 0 (libFuzzer's convention).
using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Configuration file text: hex, decryption, lenient JSON, record.
int ConfigFileFuzzOne(const std::uint8_t* data, std::size_t size);
// Plaintext configuration JSON: parse, merge, record, and the encrypted round trip.
int ConfigJsonFuzzOne(const std::uint8_t* data, std::size_t size);
// The lenient JSON reader against its own output and a strict parser.
int JsonReaderFuzzOne(const std::uint8_t* data, std::size_t size);
// A minidump file: directory, comment reading, parsing and rewriting.
int MinidumpCommentFuzzOne(const std::uint8_t* data, std::size_t size);
// Crash information text and the decimal application id.
int CrashInfoFuzzOne(const std::uint8_t* data, std::size_t size);
// Switch values of a command line, the "/crash:" argument and the shared block.
int CommandLineFuzzOne(const std::uint8_t* data, std::size_t size);
// The Crashpad annotation reader over a simulated process memory.
int CrashpadInfoFuzzOne(const std::uint8_t* data, std::size_t size);
// The ELF note walk of an image in a simulated process memory.
int ElfNotesFuzzOne(const std::uint8_t* data, std::size_t size);
// The PE reader and the completion of a dump's module record from its image.
int PeImageFuzzOne(const std::uint8_t* data, std::size_t size);
// The shipped "md5.json" and its comparison with the installation's digests.
int Md5JsonFuzzOne(const std::uint8_t* data, std::size_t size);
// A server's answer as the upload client and the event client take it.
int HttpResponseFuzzOne(const std::uint8_t* data, std::size_t size);
// zq_dump_syms: a PE image's exception table and unwind codes.
int PeUnwindFuzzOne(const std::uint8_t* data, std::size_t size);
// zq_dump_syms: the instructions of a routine without unwind information.
int PushFrameFuzzOne(const std::uint8_t* data, std::size_t size);
// zq_dump_syms: the binary annotations of an inlined call in a PDB.
int InlineAnnotationsFuzzOne(const std::uint8_t* data, std::size_t size);
// The crash snapshot area that a crashed process filled, and the minimal
// dump written from it.
int CrashSnapshotFuzzOne(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  std::string_view name;  // also the folder name under fuzz/corpus and fuzz/regressions
  FuzzEntry entry;
};

// Every target, by name.
std::span<const FuzzTarget> FuzzTargets();

}  // namespace zq::fuzz

#endif  // ZQ_FUZZ_FUZZ_ENTRIES_H_
