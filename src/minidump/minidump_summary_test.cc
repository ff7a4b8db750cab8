/*
 * Builds small minidumps in memory, damages a chosen field and checks what ReadCrashSummary
 * reports or refuses. A test alters a DumpParts, BuildDump lays the parts out as file bytes with
 * Append and AppendString, and the finished vector goes to the reader. Most damage overrides a
 * stored offset, size or count while the real bytes stay in place, so a row of the table departs
 * from a good dump in a known way. Two further tests cut a good dump at each length and check
 * ExceptionReasonName on its own.
 */
#include "minidump/minidump_summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "minidump/minidump_format.h"

namespace zq::minidump {
namespace {

// The parts of a small synthetic dump: system information, an exception
// stream with an AMD64 context, and a module list of two modules.
struct DumpParts {
  std::uint32_t platform = kPlatformLinux;
  std::uint32_t code = 11;  // SIGSEGV
  std::uint32_t flags = 1;  // SEGV_MAPERR
  std::uint64_t address = 0;
  std::uint32_t parameter_count = 0;
  std::uint64_t parameters[2] = {};
  // Lies in the second module BuildDump writes: 0x7f0000001234 less the base 0x7f0000000000 gives
  // the expected offset 0x1234.
  std::uint64_t rip = 0x7f0000001234;
  std::uint32_t context_flags = kContextAmd64Full;
  // When false, both the stream and its directory entry are left out; the context bytes stay in
  // the file with nothing pointing at them.
  bool with_exception = true;
  // Damage applied after the layout is known.
  std::optional<std::uint32_t> stream_count;
  std::optional<std::uint32_t> directory_rva;
  std::optional<std::uint32_t> exception_rva;
  std::optional<std::uint32_t> exception_size;
  std::optional<std::uint32_t> context_rva;
  std::optional<std::uint32_t> module_count;
  std::optional<std::uint32_t> name_rva;
  std::optional<std::uint32_t> name_length;
};

// Copies the object's bytes as they lie in memory, so T has to be trivially copyable and laid out
// as in the file. The size taken before the insert is the offset of the new bytes, which is the
// RVA to store in whatever refers to them.
template <typename T>
std::uint32_t Append(std::vector<std::uint8_t>* bytes, const T& value) {
  const auto rva = static_cast<std::uint32_t>(bytes->size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(&value);
  bytes->insert(bytes->end(), begin, begin + sizeof(T));
  return rva;
}

// The header's length counts bytes without the terminator: the 16 units of the app's path give 32.
// |length| replaces that number alone; the text and its zero unit are written either way.
std::uint32_t AppendString(std::vector<std::uint8_t>* bytes, const std::u16string& text,
                           std::optional<std::uint32_t> length) {
  const std::uint32_t rva =
      Append(bytes, StringHeader{length.value_or(static_cast<std::uint32_t>(text.size() * 2))});
  for (const char16_t unit : text) Append(bytes, static_cast<std::uint16_t>(unit));
  Append(bytes, std::uint16_t{0});
  return rva;
}

// Each part is appended before the structure that holds its RVA: context before exception stream,
// names before module records, streams before directory. A new part has to keep that order.
std::vector<std::uint8_t> BuildDump(const DumpParts& parts) {
  // Keeps room for the header, whose directory RVA is known only at the end; without it the RVAs
  // handed out below would be off by the header's size.
  std::vector<std::uint8_t> bytes(sizeof(Header));
  std::vector<Directory> directory;

  SystemInfo system{};
  system.processor_architecture = kProcessorArchitectureAmd64;
  system.platform_id = parts.platform;
  directory.push_back({kSystemInfoStream, {sizeof system, Append(&bytes, system)}});

  ContextAmd64 context{};
  context.context_flags = parts.context_flags;
  context.rip = parts.rip;
  const std::uint32_t context_rva = Append(&bytes, context);

  if (parts.with_exception) {
    ExceptionStream exception{};
    exception.thread_id = 4242;
    exception.exception_record.exception_code = parts.code;
    exception.exception_record.exception_flags = parts.flags;
    exception.exception_record.exception_address = parts.address;
    exception.exception_record.number_parameters = parts.parameter_count;
    exception.exception_record.exception_information[0] = parts.parameters[0];
    exception.exception_record.exception_information[1] = parts.parameters[1];
    exception.thread_context = {sizeof context, parts.context_rva.value_or(context_rva)};
    const std::uint32_t rva = Append(&bytes, exception);
    // A size override of 100 shortens the stream only by its directory entry; the full structure
    // is still in the file, so a refusal has to come from the stated size.
    directory.push_back({kExceptionStream, {parts.exception_size.value_or(sizeof exception),
                                            parts.exception_rva.value_or(rva)}});
  }

  const std::uint32_t library_name = AppendString(&bytes, u"/usr/lib/libc.so.6", std::nullopt);
  const std::uint32_t app_name = AppendString(&bytes, u"/opt/app/zq_app\u00e9", parts.name_length);
  Module modules[2] = {};
  modules[0].base_of_image = 0x7e0000000000;
  modules[0].size_of_image = 0x200000;
  modules[0].module_name_rva = library_name;
  modules[1].base_of_image = 0x7f0000000000;
  modules[1].size_of_image = 0x10000;
  modules[1].module_name_rva = parts.name_rva.value_or(app_name);
  // Two records follow whatever the count says, so a count of 3 claims one record more than the
  // stream's size can hold.
  const std::uint32_t list_rva = Append(&bytes, ModuleListHeader{parts.module_count.value_or(2)});
  for (const auto& module : modules) Append(&bytes, module);
  directory.push_back(
      {kModuleListStream, {static_cast<std::uint32_t>(bytes.size() - list_rva), list_rva}});

  Header header{};
  header.signature = kHeaderSignature;
  header.version = kHeaderVersion;
  header.number_of_streams = parts.stream_count.value_or(static_cast<std::uint32_t>(directory.size()));
  // The directory is appended next, so the present size is its RVA. This line has to stay ahead of
  // the loop below.
  header.stream_directory_rva = parts.directory_rva.value_or(static_cast<std::uint32_t>(bytes.size()));
  for (const auto& entry : directory) Append(&bytes, entry);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(MinidumpSummary, ReadsWellFormedAndDamagedDumps) {
  struct Case {
    const char* name;
    std::function<void(DumpParts&)> change;
    bool readable;
    std::string reason;
    std::uint64_t address;
    std::optional<std::uint64_t> instruction_pointer;
    std::string module;
    std::uint64_t module_offset;
  };
  // The module path is stored as UTF-16 and expected as UTF-8: U+00E9 becomes the two bytes c3 a9.
  const std::string app = "/opt/app/zq_app\xc3\xa9";
  // Each row starts from the default DumpParts. Rows that expect a refusal stop after |readable|;
  // their remaining fields are empty and go uncompared. In the tkill row the flags 0xfffffffa are
  // -6 as a signed si_code, for which only the signal's name is expected.
  const Case cases[] = {
      {"linux segv", [](DumpParts&) {}, true, "SIGSEGV /SEGV_MAPERR", 0, 0x7f0000001234, app,
       0x1234},
      {"linux abort by tkill", [](DumpParts& p) { p.code = 6, p.flags = 0xfffffffa; }, true,
       "SIGABRT", 0, 0x7f0000001234, app, 0x1234},
      {"linux unknown signal", [](DumpParts& p) { p.code = 99; }, true, "0x00000063", 0,
       0x7f0000001234, app, 0x1234},
      {"windows access violation write",
       [](DumpParts& p) {
         p.platform = kPlatformWin32Nt, p.code = 0xc0000005, p.flags = 0, p.address = 0x7f0000001234;
         // For an access violation the first parameter, 1, means a write and the second is the
         // data address. The expected crash address is therefore 0x10 and not the exception
         // address set above.
         p.parameter_count = 2, p.parameters[0] = 1, p.parameters[1] = 0x10;
       },
       true, "EXCEPTION_ACCESS_VIOLATION_WRITE", 0x10, 0x7f0000001234, app, 0x1234},
      {"windows stack overflow",
       [](DumpParts& p) { p.platform = kPlatformWin32Nt, p.code = 0xc00000fd, p.address = 0x99; },
       true, "EXCEPTION_STACK_OVERFLOW", 0x99, 0x7f0000001234, app, 0x1234},
      {"instruction pointer in the first module", [](DumpParts& p) { p.rip = 0x7e0000000010; },
       true, "SIGSEGV /SEGV_MAPERR", 0, 0x7e0000000010, "/usr/lib/libc.so.6", 0x10},
      {"instruction pointer in no module", [](DumpParts& p) { p.rip = 0x1000; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, 0x1000, "", 0},
      // Damaged context: no instruction pointer; the crash address finds the module.
      {"context outside the file",
       [](DumpParts& p) { p.context_rva = 0xfffffff0, p.address = 0x7e0000000020; }, true,
       "SIGSEGV /SEGV_MAPERR", 0x7e0000000020, std::nullopt, "/usr/lib/libc.so.6", 0x20},
      {"context of another processor", [](DumpParts& p) { p.context_flags = 0x10001; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, std::nullopt, "", 0},
      // Damaged module list: the summary stays, without a module.
      {"module count past the stream", [](DumpParts& p) { p.module_count = 3; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, 0x7f0000001234, "", 0},
      {"module count huge", [](DumpParts& p) { p.module_count = 0xffffffff; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, 0x7f0000001234, "", 0},
      {"module name outside the file", [](DumpParts& p) { p.name_rva = 0xfffffffe; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, 0x7f0000001234, "", 0x1234},
      {"module name longer than the file", [](DumpParts& p) { p.name_length = 0x8000; }, true,
       "SIGSEGV /SEGV_MAPERR", 0, 0x7f0000001234, "", 0x1234},
      // No usable exception stream: no summary.
      {"no exception stream", [](DumpParts& p) { p.with_exception = false; }, false},
      {"exception stream outside the file", [](DumpParts& p) { p.exception_rva = 0xffffff00; },
       false},
      {"exception stream too short", [](DumpParts& p) { p.exception_size = 100; }, false},
      {"stream count past the file", [](DumpParts& p) { p.stream_count = 1000; }, false},
      {"stream count huge", [](DumpParts& p) { p.stream_count = 0xffffffff; }, false},
      {"directory outside the file", [](DumpParts& p) { p.directory_rva = 0xfffffff8; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DumpParts parts;
    c.change(parts);
    const auto dump = BuildDump(parts);
    CrashSummary summary;
    std::string why;
    ASSERT_EQ(ReadCrashSummary(dump, &summary, &why), c.readable) << why;
    if (!c.readable) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(summary.thread_id, 4242u);
    EXPECT_EQ(summary.reason, c.reason);
    EXPECT_EQ(summary.crash_address, c.address);
    EXPECT_EQ(summary.instruction_pointer, c.instruction_pointer);
    EXPECT_EQ(summary.module, c.module);
    if (!c.module.empty()) {
      EXPECT_EQ(summary.module_offset, c.module_offset);
    }
  }
}

TEST(MinidumpSummary, EveryTruncationIsRefusedOrReadWithinTheFile) {
  const auto dump = BuildDump(DumpParts{});
  CrashSummary summary;
  std::string why;
  ASSERT_TRUE(ReadCrashSummary(dump, &summary, &why)) << why;
  // Each prefix in a buffer of its own, so that a read past its end is a
  // sanitizer error. The directory lies at the end: every cut loses it.
  for (std::size_t size = 0; size < dump.size(); ++size) {
    const std::vector<std::uint8_t> prefix(dump.begin(), dump.begin() + size);
    // The longest prefix lacks a single byte, the last of the module list's directory entry, and
    // even that has to refuse the whole dump.
    EXPECT_FALSE(ReadCrashSummary(prefix, &summary, &why)) << size;
  }
}

TEST(MinidumpSummary, NamesSignalsAndExceptions) {
  EXPECT_EQ(ExceptionReasonName(DumpOs::kLinux, 8, 1, 0), "SIGFPE /FPE_INTDIV");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kLinux, 4, 2, 0), "SIGILL /ILL_ILLOPN");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kLinux, 7, 2, 0), "SIGBUS /BUS_ADRERR");
  // The first parameter picks the suffix: 0 is a read, 8 an execution; the table above covers 1, a
  // write.
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000005, 0, 0),
            "EXCEPTION_ACCESS_VIOLATION_READ");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000005, 0, 8),
            "EXCEPTION_ACCESS_VIOLATION_EXEC");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000094, 0, 0),
            "EXCEPTION_INT_DIVIDE_BY_ZERO");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0x12345678, 0, 0), "0x12345678");
  // Fast fails carry their code; the client names the errors that raise no exception.
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000409, 0, 2),
            "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_STACK_COOKIE_CHECK_FAILURE");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000409, 0, 10),
            "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_GUARD_ICALL_CHECK_FAILURE");
  // A fast fail code without a known name is printed in decimal, unlike an unknown exception code,
  // which becomes eight hexadecimal digits.
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000409, 0, 70), "STATUS_STACK_BUFFER_OVERRUN / FAST_FAIL_70");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xc0000417, 0, 0), "STATUS_INVALID_CRUNTIME_PARAMETER");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xe05a5101, 0, 0), "PURE_VIRTUAL_CALL");
  EXPECT_EQ(ExceptionReasonName(DumpOs::kWindows, 0xe05a5103, 0, 0), "UNCAUGHT_CPP_EXCEPTION");
  // 11 is SIGSEGV on Linux, but without a known system the number is not named as a signal.
  EXPECT_EQ(ExceptionReasonName(DumpOs::kUnknown, 11, 1, 0), "0x0000000b");
}

}  // namespace
}  // namespace zq::minidump
