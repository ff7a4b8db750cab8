#include "collector/report_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "collector/file_read_stream.h"
#include "collector/triage_pages.h"

namespace zq::collector {
namespace {

using nlohmann::json;

// The size of |stacks| when it holds one JSON object (read through once,
// nothing kept); -1 otherwise.
off_t CheckedStacksSize(const platform::ScopedFile& stacks) {
  struct stat status {};
  if (!stacks.valid() || fstat(stacks.get(), &status) != 0) return -1;
  FileReadStream in(stacks.get());
  if (in.peek() != '{' || !json::accept(in)) return -1;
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
                      platform::ScopedFile stacks) {
  auto pieces = std::make_shared<Pieces>();
  // The members in the order a JSON object keeps them.
  pieces->head = "{\"record\":" + record.dump(-1, ' ', false, json::error_handler_t::replace) +
                 ",\"report\":" + ReportEntryJson(entry).dump(-1, ' ', false, json::error_handler_t::replace) +
                 ",\"stacks\":";
  const off_t size = CheckedStacksSize(stacks);
  if (size >= 0) {
    pieces->file = std::move(stacks);
    pieces->size = static_cast<std::size_t>(size);
    pieces->tail = "}";
  } else {
    pieces->tail = "null}";
  }
  const std::size_t length = pieces->head.size() + pieces->size + pieces->tail.size();
  response.set_content_provider(length, "application/json",
                                [pieces](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  return WritePieces(*pieces, offset, length, sink);
                                });
}

}  // namespace zq::collector
