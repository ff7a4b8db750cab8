/*
 * Turns a broken property into one message for the installed handler or for stderr, and lists the
 * targets by name with their entry functions.
 */
#include "fuzz/fuzz_check.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {
namespace {

// Null until a handler is set; not synchronized, so set it before other threads run checks.
CheckFailureHandler g_handler = nullptr;

}  // namespace

void SetCheckFailureHandler(CheckFailureHandler handler) { g_handler = handler; }

void FuzzCheckFailed(const char* file, int line, const std::string& what) {
  const std::string message = std::string(file) + ":" + std::to_string(line) + ": " + what;
  // A handler can leave only by throwing or ending the process: if it returns, the abort below
  // still keeps the [[noreturn]] promise.
  if (g_handler != nullptr) g_handler(message);
  std::fprintf(stderr, "fuzz property broken: %s\n", message.c_str());
  std::abort();
}

std::span<const FuzzTarget> FuzzTargets() {
  // Static because the returned span only points at the array, which must outlive the call.
  static constexpr FuzzTarget kTargets[] = {
      {"config_file", ConfigFileFuzzOne},
      {"config_json", ConfigJsonFuzzOne},
      {"json_reader", JsonReaderFuzzOne},
      {"minidump_comment", MinidumpCommentFuzzOne},
      {"crash_info", CrashInfoFuzzOne},
      {"command_line", CommandLineFuzzOne},
      {"crashpad_info", CrashpadInfoFuzzOne},
      {"elf_notes", ElfNotesFuzzOne},
      {"pe_image", PeImageFuzzOne},
      {"md5_json", Md5JsonFuzzOne},
      {"http_response", HttpResponseFuzzOne},
      {"pe_unwind", PeUnwindFuzzOne},
      {"push_frame", PushFrameFuzzOne},
      {"inline_annotations", InlineAnnotationsFuzzOne},
      {"crash_snapshot", CrashSnapshotFuzzOne},
  };
  return kTargets;
}

}  // namespace zq::fuzz
