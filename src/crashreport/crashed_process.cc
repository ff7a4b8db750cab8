/*
 * Queries another process through the platform layer and turns the raw answers into length-limited
 * text, a saturated age or a block of bytes. The query functions take a process handle, while the
 * command-line parsing and the age arithmetic work on plain values and so run without a process.
 * For the process type, the command line is read, printed, searched for its switches and the
 * result stored in the crash context.
 */
#include "crashreport/crashed_process.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "log/logging.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace zq {
namespace {

// |text| when it is 1 to kMaxPathCharacters UTF-16 characters long, else empty.
std::string WithinPathLimit(std::string text) {
  // The limit counts UTF-16 units of the text as received, before sanitizing can change its
  // length.
  const std::size_t length = Utf16Length(text);
  return length >= 1 && length <= kMaxPathCharacters ? SanitizeUtf8(text) : std::string();
}

}  // namespace

std::string QueryExecutableName(NativeHandleValue process) {
  return WithinPathLimit(platform::QueryExecutableBaseName(process));
}

std::string QueryExecutablePath(NativeHandleValue process) {
  return WithinPathLimit(platform::QueryExecutableFullPath(process));
}

std::int64_t ProcessAgeFromTimes(std::uint64_t creation_100ns, std::int64_t now_micros) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // All ones skips the division and becomes the maximum. Any other value divided by 10 is at most
  // about 1.8e18, so the cast cannot overflow.
  const std::int64_t creation =
      creation_100ns == ~std::uint64_t{0} ? kMax : static_cast<std::int64_t>(creation_100ns / 10);
  std::int64_t age;
  if (__builtin_sub_overflow(now_micros, creation, &age)) return creation > 0 ? kMin : kMax;
  return age;
}

std::optional<std::int64_t> QueryProcessAge(NativeHandleValue process) {
  const auto creation = platform::QueryProcessCreationTime(process);
  if (!creation) return std::nullopt;
  return ProcessAgeFromTimes(*creation, platform::CurrentTimeMicrosSince1601());
}

std::string ReadProcessCommandLine(NativeHandleValue process) {
  return SanitizeUtf8(platform::ReadProcessCommandLine(process));
}

std::string ExtractSwitchValue(std::string_view command_line, std::string_view name) {
  const auto match = command_line.find(name);
  if (match == std::string_view::npos) {
    return command_line.size() >= 8 && command_line.find("--splash") != std::string_view::npos
               ? "splash"
               : "";
  }
  // One character after the name ("=" or a blank) is skipped unexamined.
  std::size_t start = match + name.size();
  start = std::min(command_line.size(), start + CodePointLength(command_line.substr(start)));
  // The search starts one past the match so that the name's own hyphens do not end the value. In
  // "--type--x" the skipped character is the first hyphen of the next "--", which puts end before
  // start; the clamp then gives an empty value.
  std::size_t end = std::min(command_line.find("--", match + 1), command_line.size());
  if (end < start) end = start;
  const std::string_view value = command_line.substr(start, end - start);
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(' ');
  return std::string(value.substr(first, last - first + 1));
}

std::string ProcessTypeOfCommandLine(std::string_view command_line) {
  std::string type = ExtractSwitchValue(command_line, "--type");
  if (type == "utility") type = ExtractSwitchValue(command_line, "--utility-sub-type");
  return type;
}

void DetermineProcessType(NativeHandleValue process, CrashContext* context) {
  const std::string command_line = ReadProcessCommandLine(process);
  PrintMessage("[zq_crash] crashed process command line: %s", command_line.c_str());
  context->process_type = ProcessTypeOfCommandLine(command_line);
}

std::string ReadProcessBlock(NativeHandleValue process, std::uint64_t address, std::uint64_t length) {
  // The length is checked before the buffer is allocated, so an oversized request costs no memory.
  if (address == 0 || length == 0 || length > kMaxProcessBlockBytes) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (!platform::ReadProcessMemory(process, address, bytes.data(), bytes.size())) return {};
  return bytes;
}

}  // namespace zq
