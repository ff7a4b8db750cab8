#include "collector/report_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "collector/breadcrumbs_section.h"
#include "collector/cut_text.h"
#include "collector/file_read_stream.h"
#include "collector/stack_walk.h"
#include "collector/triage_pages.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// Reads a stacks file through and answers, for each of its modules,
// whether its symbols are held; keeps nothing else.
class ModuleSymbolsReader final : public json::json_sax_t {
 public:
  explicit ModuleSymbolsReader(const SymbolsHeld& symbols_held) : symbols_held_(symbols_held) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const std::string&) override { return true; }
  bool string(std::string& value) override {
    // A longer name names no symbol file (see IsDebugFileName).
    if (depth_ != 3 || !in_modules_) return true;
    if (key_ == "debug_file") debug_file_ = CutText(value, 512);
    if (key_ == "debug_id") debug_id_ = CutText(value, 512);
    return true;
  }
  bool binary(json::binary_t&) override { return true; }
  bool key(std::string& key) override {
    key_ = key == "debug_file" || key == "debug_id" || key == "modules" ? key : std::string();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 2 && in_modules_) {
      debug_file_.clear();
      debug_id_.clear();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 2 && in_modules_ && held_.size() < kMaxWalkModules) {
      held_.push_back(symbols_held_ && symbols_held_(debug_file_, debug_id_));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_++ == 1 && key_ == "modules") in_modules_ = true;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) in_modules_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  const std::vector<bool>& held() const { return held_; }

 private:
  const SymbolsHeld& symbols_held_;
  std::size_t depth_ = 0;
  bool in_modules_ = false;
  std::string key_, debug_file_, debug_id_;
  std::vector<bool> held_;
};

// The size of |stacks| when it holds one JSON object (read through once,
// nothing kept but |held|, see ModuleSymbolsReader); -1 otherwise.
off_t CheckedStacksSize(const platform::ScopedFile& stacks, const SymbolsHeld& symbols_held, json* held) {
  struct stat status {};
  if (!stacks.valid() || fstat(stacks.get(), &status) != 0) return -1;
  FileReadStream in(stacks.get());
  ModuleSymbolsReader reader(symbols_held);
  if (in.peek() != '{' || !json::sax_parse(in, &reader)) return -1;
  *held = reader.held();
  return status.st_size;
}

// The answer's bytes: |head|, then |size| bytes of |file| from its start,
// then |tail|.
struct Pieces {
  std::string head;
  platform::ScopedFile file;
  std::size_t size = 0;
  std::string tail;
};

// Writes up to |length| bytes of |pieces| from |offset| to |sink|.
bool WritePieces(const Pieces& pieces, std::size_t offset, std::size_t length, httplib::DataSink& sink) {
  if (offset < pieces.head.size()) {
    const std::size_t count = std::min(length, pieces.head.size() - offset);
    return sink.write(pieces.head.data() + offset, count);
  }
  offset -= pieces.head.size();
  if (offset < pieces.size) {
    char block[65536];
    const std::size_t wanted = std::min({length, pieces.size - offset, sizeof block});
    ssize_t got;
    do {
      got = pread(pieces.file.get(), block, wanted, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A file cut short since it was checked ends the answer early.
    return got > 0 && sink.write(block, static_cast<std::size_t>(got));
  }
  offset -= pieces.size;
  return offset < pieces.tail.size() &&
         sink.write(pieces.tail.data() + offset, std::min(length, pieces.tail.size() - offset));
}

}  // namespace

void AnswerReportJson(httplib::Response& response, const IndexedReport& entry, const json& record,
                      platform::ScopedFile stacks, const SymbolsHeld& symbols_held) {
  auto pieces = std::make_shared<Pieces>();
  // The members in the order a JSON object keeps them.
  pieces->head = "{\"record\":" + record.dump(-1, ' ', false, json::error_handler_t::replace) +
                 ",\"report\":" + ReportEntryJson(entry).dump(-1, ' ', false, json::error_handler_t::replace) +
                 ",\"breadcrumbs\":" + BreadcrumbsJson(record).dump(-1, ' ', false, json::error_handler_t::replace) +
                 ",\"stacks\":";
  json held = json::array();
  const off_t size = CheckedStacksSize(stacks, symbols_held, &held);
  if (size >= 0) {
    pieces->file = std::move(stacks);
    pieces->size = static_cast<std::size_t>(size);
  } else {
    pieces->head += "null";
  }
  pieces->tail = ",\"symbols_held\":" + held.dump() + "}";
  const std::size_t length = pieces->head.size() + pieces->size + pieces->tail.size();
  response.set_content_provider(length, "application/json",
                                [pieces](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  return WritePieces(*pieces, offset, length, sink);
                                });
}

}  // namespace zq::collector
