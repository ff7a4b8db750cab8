#include "collector/crash_signature.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace zq::collector {
namespace {

// Modules whose frames at the top of a crashed stack only raise or deliver
// the crash: the C and thread libraries, the sanitizers' run-times (whose
// interceptors of abort and raise, and whose own reports, end in the same
// signals), the crash client, Windows' own.
bool IsDeliveryModule(std::string_view module) {
  static constexpr std::array<std::string_view, 14> kPrefixes = {
      "libc.so", "libc-", "libpthread", "libasan.so", "libtsan.so", "libubsan.so", "libclang_rt.",
      "libzq_crash_client", "ntdll.dll", "kernelbase.dll", "kernel32.dll", "ucrtbase.dll", "msvcrt.dll",
      "linux-gate.so"};
  std::string lower(module);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto prefix : kPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

bool IsDeliveryFunction(std::string_view name) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "abort", "raise", "gsignal", "__GI_abort", "__GI_raise", "pthread_kill",
      "__pthread_kill_implementation", "__pthread_kill_internal", "__pthread_kill",
      "__restore_rt", "__assert_fail", "__assert_fail_base", "__libc_message",
      "__fortify_fail", "__chk_fail", "__stack_chk_fail", "RaiseException",
      "RtlRaiseException", "KiUserExceptionDispatcher", "RtlDispatchException",
      "_CxxThrowException", "std::terminate",
      // The compilers' stack probes, where a stack overflow is detected: the
      // frame below is the one whose frame did not fit.
      "___chkstk_ms", "__chkstk", "__chkstk_ms", "_alloca_probe"};
  for (const auto known : kNames) {
    if (name == known) return true;
  }
  return name.starts_with("zq::client::") || name.starts_with("zq_crash_client_") ||
         name.starts_with("__cxxabiv1::") || name.starts_with("std::__terminate");
}

std::string Text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a signature calls |frame|.
std::string FrameName(const nlohmann::json& frame) {
  const std::string function = Text(frame, "function");
  if (!function.empty()) return ShortFunctionName(function);
  const std::string module = Text(frame, "module");
  return (module.empty() ? "" : module + "+") + Text(frame, "offset");
}

// The frames of the crashed thread of walked |stacks|; null without them.
const nlohmann::json* CrashedFrames(const nlohmann::json& stacks) {
  if (Text(stacks, "status") != "walked") return nullptr;
  const auto threads = stacks.find("threads");
  if (threads == stacks.end() || !threads->is_array()) return nullptr;
  for (const auto& thread : *threads) {
    if (thread.is_object() && thread.contains("crashed") && thread["crashed"] == true && thread.contains("frames") &&
        thread["frames"].is_array()) {
      return &thread["frames"];
    }
  }
  return nullptr;
}

}  // namespace

std::string ShortFunctionName(std::string_view function) {
  // The parameter list is the last top-level parenthesis pair; templates and
  // operator() keep theirs.
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = function.size(); i-- > 0;) {
    const char c = function[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      if (--depth == 0) {
        open = i;
        break;
      }
    }
  }
  if (open == std::string_view::npos || open == 0 || function.substr(0, open).ends_with("operator")) {
    return std::string(function);
  }
  return std::string(function.substr(0, open));
}

bool IsDeliveryFrame(const nlohmann::json& frame) {
  const std::string function = Text(frame, "function");
  if (!function.empty() && IsDeliveryFunction(ShortFunctionName(function))) return true;
  return IsDeliveryModule(Text(frame, "module"));
}

std::string FrameText(const nlohmann::json& frame) {
  const std::string function = Text(frame, "function");
  if (function.empty()) return Text(frame, "module") + " + " + Text(frame, "offset");
  const std::string file = Text(frame, "file");
  if (file.empty()) return function;
  const auto line = frame.find("line");
  return function + " [" + file +
         (line != frame.end() && line->is_number_integer() ? " : " + std::to_string(line->get<long>()) : "") +
         "]";
}

std::string CrashedFrameText(const nlohmann::json& stacks) {
  const nlohmann::json* frames = CrashedFrames(stacks);
  if (frames == nullptr || frames->empty()) return {};
  std::size_t first = 0;
  while (first < frames->size() && IsDeliveryFrame((*frames)[first])) ++first;
  return FrameText((*frames)[first == frames->size() ? 0 : first]);
}

std::string CrashSignature(const nlohmann::json& stacks, const nlohmann::json& crash) {
  const nlohmann::json* frames = CrashedFrames(stacks);
  if (frames == nullptr || frames->empty()) {
    const std::string module = Text(crash, "module");
    if (!module.empty()) return module + "+" + Text(crash, "module_offset");
    const std::string reason = Text(crash, "reason");
    return reason.empty() ? "unknown crash" : reason;
  }
  std::size_t first = 0;
  while (first < frames->size() && IsDeliveryFrame((*frames)[first])) ++first;
  if (first == frames->size()) first = 0;  // nothing but delivery: keep what is there
  std::string signature;
  for (std::size_t i = first; i < frames->size() && i < first + kSignatureFrames; ++i) {
    if (!signature.empty()) signature += " | ";
    signature += FrameName((*frames)[i]);
  }
  return signature;
}

std::string GroupId(std::string_view signature) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : signature) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace zq::collector
