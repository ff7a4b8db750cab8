#include "collector/report_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace zq::collector {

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
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (!std::filesystem::is_directory(directory_)) {
    *why = "cannot create storage directory " + directory_.string() +
           (error ? ": " + error.message() : ": a file of that name is in the way");
    return false;
  }
  return true;
}

std::filesystem::path ReportStore::DumpPath(std::string_view id) const {
  return directory_ / (std::string(id) + ".dmp");
}

std::filesystem::path ReportStore::RecordPath(std::string_view id) const {
  return directory_ / (std::string(id) + ".json");
}

std::filesystem::path ReportStore::PartialDumpPath(std::string_view id) const {
  return directory_ / ("." + std::string(id) + ".dmp.part");
}

bool ReportStore::Commit(std::string_view id, const nlohmann::json& record, std::string* why) {
  std::error_code error;
  std::filesystem::rename(PartialDumpPath(id), DumpPath(id), error);
  if (error) {
    *why = "cannot store the dump: " + error.message();
    Discard(id);
    return false;
  }
  const auto partial_record = directory_ / ("." + std::string(id) + ".json.part");
  {
    std::ofstream out(partial_record, std::ios::binary | std::ios::trunc);
    // Annotations are bytes; invalid UTF-8 is stored as U+FFFD.
    out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.close();
    if (!out) {
      *why = "cannot write the report's record " + partial_record.string();
      std::filesystem::remove(partial_record, error);
      Discard(id);
      return false;
    }
  }
  std::filesystem::rename(partial_record, RecordPath(id), error);
  if (error) {
    *why = "cannot store the report's record: " + error.message();
    std::filesystem::remove(partial_record, error);
    Discard(id);
    return false;
  }
  return true;
}

void ReportStore::Discard(std::string_view id) {
  std::error_code ignored;
  std::filesystem::remove(PartialDumpPath(id), ignored);
  std::filesystem::remove(DumpPath(id), ignored);
  std::filesystem::remove(RecordPath(id), ignored);
}

std::optional<nlohmann::json> ReportStore::Load(std::string_view id) const {
  if (!IsReportId(id)) return std::nullopt;
  std::ifstream in(RecordPath(id), std::ios::binary);
  if (!in) return std::nullopt;
  auto record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

std::vector<nlohmann::json> ReportStore::List() const {
  std::vector<nlohmann::json> records;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.size() != 37 || !name.ends_with(".json")) continue;
    if (auto record = Load(name.substr(0, 32))) records.push_back(std::move(*record));
  }
  const auto key = [](const nlohmann::json& record) {
    return std::make_pair(record.value("received_time", std::string()),
                          record.value("id", std::string()));
  };
  std::sort(records.begin(), records.end(),
            [&](const auto& a, const auto& b) { return key(a) > key(b); });
  return records;
}

}  // namespace zq::collector
