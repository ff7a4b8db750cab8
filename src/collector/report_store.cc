#include "collector/report_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "collector/private_directory.h"

namespace zq::collector {
namespace {

constexpr char kDumpPart[] = ".dmp.part";
constexpr char kRecordPart[] = ".json.part";
constexpr char kStacksPart[] = ".stacks.part";
constexpr char kStacks[] = ".stacks.json";

// Writes all of |data| to the new file |path| (exclusively, 0600).
bool WriteNewFile(const std::filesystem::path& path, std::string_view data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = true;
  while (written && !data.empty()) {
    const ssize_t count = write(fd, data.data(), data.size());
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) data.remove_prefix(static_cast<std::size_t>(count));
  }
  return close(fd) == 0 && written;
}

}  // namespace

std::string NewReportId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    for (int j = 0; j < 8; ++j, word >>= 4) id.push_back(kHex[word & 0xf]);
  }
  return id;
}

bool IsReportId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string UtcTimestampNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

ReportStore::ReportStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

bool ReportStore::Open(std::string* why) {
  if (!OpenPrivateDirectory(directory_, "storage directory", why)) return false;
  RemoveLeftovers();
  return true;
}

void ReportStore::RemoveLeftovers() const {
  std::vector<std::filesystem::path> leftovers;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const auto part_of = [&](std::string_view suffix) {
      return name.size() == 1 + 32 + suffix.size() && name[0] == '.' && name.ends_with(suffix) &&
             IsReportId(std::string_view(name).substr(1, 32));
    };
    const bool lone_dump = name.size() == 36 && name.ends_with(".dmp") &&
                           IsReportId(std::string_view(name).substr(0, 32)) &&
                           !std::filesystem::exists(RecordPath(name.substr(0, 32)), error);
    if (part_of(kDumpPart) || part_of(kRecordPart) || part_of(kStacksPart) || lone_dump) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) std::filesystem::remove(path, error);
}

std::filesystem::path ReportStore::DumpPath(std::string_view id) const {
  return directory_ / (std::string(id) + ".dmp");
}

std::filesystem::path ReportStore::RecordPath(std::string_view id) const {
  return directory_ / (std::string(id) + ".json");
}

std::filesystem::path ReportStore::StacksPath(std::string_view id) const {
  return directory_ / (std::string(id) + kStacks);
}

std::filesystem::path ReportStore::PartialDumpPath(std::string_view id) const {
  return directory_ / ("." + std::string(id) + kDumpPart);
}

std::filesystem::path ReportStore::PartialRecordPath(std::string_view id) const {
  return directory_ / ("." + std::string(id) + kRecordPart);
}

std::FILE* ReportStore::CreatePartialDump(std::string_view id) const {
  const int fd = open(PartialDumpPath(id).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

bool ReportStore::Commit(std::string_view id, const nlohmann::json& record, std::string* why) {
  try {
    std::error_code error;
    std::filesystem::rename(PartialDumpPath(id), DumpPath(id), error);
    if (error) {
      *why = "cannot store the dump: " + error.message();
    } else if (const auto partial_record = PartialRecordPath(id);
               // Annotations are bytes; invalid UTF-8 is stored as U+FFFD.
               !WriteNewFile(partial_record,
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      *why = "cannot write the report's record " + partial_record.string();
    } else if (std::filesystem::rename(partial_record, RecordPath(id), error); error) {
      *why = "cannot store the report's record: " + error.message();
    } else {
      return true;
    }
  } catch (const std::exception& e) {
    *why = std::string("cannot store the report: ") + e.what();
  }
  Discard(id);
  return false;
}

void ReportStore::Discard(std::string_view id) {
  std::error_code ignored;
  std::filesystem::remove(PartialDumpPath(id), ignored);
  std::filesystem::remove(PartialRecordPath(id), ignored);
  std::filesystem::remove(DumpPath(id), ignored);
  std::filesystem::remove(RecordPath(id), ignored);
  std::filesystem::remove(StacksPath(id), ignored);
}

bool ReportStore::WriteStacks(std::string_view id, const nlohmann::json& stacks, std::string* why) {
  try {
    const auto partial = directory_ / ("." + std::string(id) + kStacksPart);
    std::error_code error;
    std::filesystem::remove(partial, error);
    if (!WriteNewFile(partial, stacks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      *why = "cannot write " + partial.string();
    } else if (std::filesystem::rename(partial, StacksPath(id), error); error) {
      *why = "cannot store the stacks: " + error.message();
    } else {
      return true;
    }
    std::filesystem::remove(partial, error);
  } catch (const std::exception& e) {
    *why = std::string("cannot store the stacks: ") + e.what();
  }
  return false;
}

std::optional<nlohmann::json> ReportStore::LoadStacks(std::string_view id) const {
  if (!IsReportId(id)) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(StacksPath(id), error);
  if (error || size > kMaxStacksBytes) return std::nullopt;
  try {
    std::ifstream in(StacksPath(id), std::ios::binary);
    auto stacks = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (stacks.is_discarded() || !stacks.is_object()) return std::nullopt;
    return stacks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

platform::ScopedFile ReportStore::OpenStacks(std::string_view id) const {
  if (!IsReportId(id)) return {};
  platform::ScopedFile file(open(StacksPath(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > kMaxStacksBytes) {
    return {};
  }
  return file;
}

std::optional<nlohmann::json> ReportStore::Load(std::string_view id, std::string* why) const {
  const auto damaged = [&](std::string text) -> std::optional<nlohmann::json> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  if (!IsReportId(id)) return damaged("not a report id");
  std::error_code error;
  const auto size = std::filesystem::file_size(RecordPath(id), error);
  if (error) return damaged("cannot read it: " + error.message());
  if (size > kMaxRecordBytes) return damaged("larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB");
  try {
    std::ifstream in(RecordPath(id), std::ios::binary);
    if (!in) return damaged("cannot open it");
    auto record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded() || !record.is_object()) return damaged("not a JSON object");
    const auto id_field = record.find("id");
    const auto time_field = record.find("received_time");
    if (id_field == record.end() || !id_field->is_string() || *id_field != id ||
        time_field == record.end() || !time_field->is_string()) {
      return damaged("without its id and received_time");
    }
    return record;
  } catch (const std::exception& e) {
    return damaged(std::string("cannot read it: ") + e.what());
  }
}

std::vector<std::string> ReportStore::RecordIds() const {
  std::vector<std::string> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.size() == 37 && name.ends_with(".json") && IsReportId(name.substr(0, 32))) {
      ids.push_back(name.substr(0, 32));
    }
  }
  return ids;
}

}  // namespace zq::collector
