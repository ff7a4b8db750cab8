// What the reporter reads from command lines: a switch's value in the
// crashed process's command line (ExtractSwitchValue, the process type), a
// switch among its own arguments (GetSwitchValueASCII), the "/crash:"
// argument (ParseArgumentHandoff), the shared block's handle text and the
// shared block itself.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "crashreport/crashed_process.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "handoff/command_line_switches.h"
#include "handoff/crash_handshake.h"

namespace zq::fuzz {
namespace {

bool IsValidUtf8(std::string_view text) { return SanitizeUtf8(text) == text; }

void CheckSwitchValue(std::string_view command_line, std::string_view name) {
  const std::string value = ExtractSwitchValue(command_line, name);
  if (command_line.find(name) == std::string_view::npos) {
    ZQ_FUZZ_CHECK(value.empty() || value == "splash");
    return;
  }
  if (value.empty()) return;
  ZQ_FUZZ_CHECK(value.front() != ' ' && value.back() != ' ');
  // The value ends before the next "--", so it holds none.
  ZQ_FUZZ_CHECK(value.find("--") == std::string::npos);
  // It is a piece of the command line after the switch's name.
  const std::size_t match = command_line.find(name);
  ZQ_FUZZ_CHECK(command_line.find(value, match + name.size()) != std::string_view::npos);
  // Cut only at whole characters (a name that is itself valid UTF-8 can only
  // match at a character's start).
  if (IsValidUtf8(command_line) && IsValidUtf8(name)) ZQ_FUZZ_CHECK(IsValidUtf8(value));
}

void CheckArgumentHandoff(std::string_view argument0) {
  const auto handshake = ParseArgumentHandoff(argument0);
  if (!argument0.starts_with(kArgumentHandoffPrefix)) ZQ_FUZZ_CHECK(!handshake);
  if (!handshake) return;
  // The fields written back in the hand-off's own format read the same.
  char text[160];
  std::snprintf(text, sizeof text, "/crash:%" PRIu32 ":%" PRIu32 ":%" PRIx64 ":%" PRIx64 ":%" PRIx64,
                handshake->process_id, handshake->thread_id,
                static_cast<std::uint64_t>(handshake->process_handle),
                static_cast<std::uint64_t>(handshake->event_handle), handshake->exception_pointers);
  const auto again = ParseArgumentHandoff(text);
  ZQ_FUZZ_CHECK(again.has_value());
  ZQ_FUZZ_CHECK(again->process_id == handshake->process_id);
  ZQ_FUZZ_CHECK(again->thread_id == handshake->thread_id);
  ZQ_FUZZ_CHECK(again->process_handle == handshake->process_handle);
  ZQ_FUZZ_CHECK(again->event_handle == handshake->event_handle);
  ZQ_FUZZ_CHECK(again->exception_pointers == handshake->exception_pointers);
  // Text after the fifth field is ignored.
  const auto longer = ParseArgumentHandoff(std::string(argument0) + ":7");
  ZQ_FUZZ_CHECK(longer.has_value() && longer->exception_pointers == handshake->exception_pointers);
}

void CheckSwitchLookup(const std::vector<std::string>& arguments, std::string_view name) {
  const std::string value = GetSwitchValueASCII(arguments, name);
  for (const unsigned char c : value) ZQ_FUZZ_CHECK(c < 0x80);
  if (value.empty()) return;
  // Some argument after the first carries it as a "name=value" switch.
  bool found = false;
  for (std::size_t i = 1; i < arguments.size() && !found; ++i) {
    const std::string& argument = arguments[i];
    found = argument.size() > value.size() && argument.ends_with("=" + value) &&
            argument.find(name) != std::string::npos;
  }
  ZQ_FUZZ_CHECK(found);
}

}  // namespace

int CommandLineFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The crashed process's command line with the reporter's own switches,
  // and with a switch name taken from the input's first line.
  CheckSwitchValue(input, "--type");
  CheckSwitchValue(input, "--utility-sub-type");
  const std::string type = ProcessTypeOfCommandLine(input);
  ZQ_FUZZ_CHECK(type != "utility" || input.find("--utility-sub-type") != std::string_view::npos);
  const std::size_t line_end = input.find('\n');
  if (line_end != std::string_view::npos && line_end > 0) {
    CheckSwitchValue(input.substr(line_end + 1), input.substr(0, line_end));
  }

  // The reporter's own arguments: the input split at line breaks.
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  CheckSwitchLookup(arguments, kSharedBlockSwitch);
  CheckArgumentHandoff(arguments.front());
  CheckArgumentHandoff(std::string(kArgumentHandoffPrefix) + std::string(input));
  const std::string handle_text = GetSwitchValueASCII(arguments, kSharedBlockSwitch);
  ParseHandleText(handle_text);
  ParseHandleText(input);

  // The shared block: any 56 bytes decode, each field from its own offset.
  if (size >= CrashHandshakeBlock::kSize) {
    const std::span<const std::uint8_t, CrashHandshakeBlock::kSize> bytes(data, CrashHandshakeBlock::kSize);
    const CrashHandshakeBlock block = ReadHandshakeBlock(bytes);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | data[48 + i];
    ZQ_FUZZ_CHECK(block.crash_info_length == length);
  }
  return 0;
}

}  // namespace zq::fuzz
