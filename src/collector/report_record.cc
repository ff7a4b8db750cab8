/*
 * Makes the JSON record of an upload in two steps: SummariseDumpFile maps the dump and reduces it
 * to a small crash object, and BuildReportRecord joins that object with the upload's fields. A
 * dump that cannot be read gives an object with "error" instead, so a record can still be built.
 */
#include "collector/report_record.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <span>

#include "minidump/minidump_summary.h"

namespace zq::collector {
namespace {

std::string Hex64(std::uint64_t value) {
  // The longest result takes 19 bytes: "0x", 16 digits and the final zero. Digits are not padded,
  // so 4096 gives "0x1000".
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

nlohmann::json SummariseDumpFile(int file) {
  if (file < 0) return {{"error", "cannot open the dump"}};
  // Mapped, not read: only the pages of the streams read are touched.
  struct stat status{};
  // Starts as failed, so that a failed fstat, a non-regular file, an empty file (mmap refuses a
  // length of 0) and a failed mmap share one error return.
  void* view = MAP_FAILED;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
  }
  if (view == MAP_FAILED) return {{"error", "cannot map the dump (empty?)"}};
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view),
                                            static_cast<std::size_t>(status.st_size));
  minidump::CrashSummary summary;
  std::string why;
  const bool read = minidump::ReadCrashSummary(bytes, &summary, &why);
  // Unmapped before the result is looked at, so both outcomes release the view. |summary| is read
  // after this and must not point into |bytes|. The descriptor stays the caller's to close.
  munmap(view, bytes.size());
  if (!read) return {{"error", why}};
  nlohmann::json crash = {{"reason", summary.reason},
                          {"address", Hex64(summary.crash_address)},
                          {"thread_id", summary.thread_id}};
  if (summary.instruction_pointer) {
    crash["instruction_pointer"] = Hex64(*summary.instruction_pointer);
  }
  // Both keys are left out together; CrashCell takes a missing "module" as an address in no known
  // module.
  if (!summary.module.empty()) {
    crash["module"] = summary.module;
    crash["module_offset"] = Hex64(summary.module_offset);
  }
  return crash;
}

nlohmann::json BuildReportRecord(const ReceivedUpload& upload, nlohmann::json crash) {
  nlohmann::json record = {{"id", upload.id},
          {"received_time", upload.received_time},
          {"remote_address", upload.remote_address},
          {"path", upload.path},
          {"content_encoding", upload.content_encoding},
          {"user_agent", upload.user_agent},
          {"annotations", upload.annotations},
          {"query", upload.query},
          {"dump_file", upload.id + ".dmp"},
          {"dump_file_name", upload.dump_file_name},
          {"dump_size", upload.dump_size},
          {"crash", std::move(crash)}};
  // Written only when there is something to tell, so readers must take a missing key as none.
  if (!upload.attachments.empty()) record["attachments"] = upload.attachments;
  if (upload.attachments_dropped != 0) record["attachments_dropped"] = upload.attachments_dropped;
  return record;
}

}  // namespace zq::collector
