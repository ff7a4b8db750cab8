/*
 * Takes a multipart body apart while its bytes are still arriving. Feed appends each piece to
 * pending_ and runs a small state machine over it: a delimiter, the rest of its line, the header
 * lines, the content, and again a delimiter, until one followed by "--" ends the body. A state
 * either consumes bytes from the front of pending_ or returns true to wait for more, so where the
 * pieces are cut does not change the result. A part is announced through on_part_ when its headers
 * end, before its content goes to on_data_. A failure is final.
 */
#include "collector/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace zq::collector {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header such as Content-Type split into its first item
// ("multipart/form-data", lowercase) and its parameters (names lowercase,
// quoted values unquoted).
struct HeaderValue {
  std::string item;
  std::vector<std::pair<std::string, std::string>> parameters;

  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : parameters) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

HeaderValue ParseHeaderValue(std::string_view text) {
  HeaderValue value;
  // Without a ';' the npos becomes text.size(): the whole text is the item and the loop below
  // never runs.
  std::size_t i = std::min(text.find(';'), text.size());
  value.item = Lowercase(Trimmed(text.substr(0, i)));
  // Each turn starts with i on a ';' and leaves it on the next one or at the end.
  while (i < text.size()) {
    ++i;  // the ';'
    const std::size_t name_end = std::min(text.find_first_of("=;", i), text.size());
    std::string name = Lowercase(Trimmed(text.substr(i, name_end - i)));
    std::string parameter;
    i = name_end;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && kBlanks.find(text[i]) != std::string_view::npos) ++i;
      if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          // A backslash takes the next character as it is: "a\"b;c" in quotes gives a"b;c, and the
          // ';' inside does not end the parameter.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          parameter += text[i];
        }
        // Text between the closing quote and the next ';' is dropped; a quote left open has
        // already run to the end.
        i = std::min(text.find(';', i), text.size());
      } else {
        const std::size_t end = std::min(text.find(';', i), text.size());
        parameter = Trimmed(text.substr(i, end - i));
        i = end;
      }
    }
    if (!name.empty()) value.parameters.emplace_back(std::move(name), std::move(parameter));
  }
  return value;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  const HeaderValue value = ParseHeaderValue(content_type);
  const std::string* boundary = value.Find("boundary");
  // A space at the end can come only from a quoted boundary, since unquoted values are trimmed.
  if (value.item != "multipart/form-data" || boundary == nullptr || boundary->empty() ||
      boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return {};
  }
  return *boundary;
}

MultipartReader::MultipartReader(std::string boundary, std::size_t max_header_bytes,
                                 std::function<bool(const Part&)> on_part,
                                 std::function<bool(const char*, std::size_t)> on_data)
    : delimiter_("\r\n--" + std::move(boundary)),
      max_header_bytes_(max_header_bytes),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      pending_("\r\n") {}  // so that a body opening with the delimiter matches

bool MultipartReader::Fail(Status status) {
  status_ = status;
  pending_.clear();
  return false;
}

void MultipartReader::ReadHeaderLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos ||
      Lowercase(Trimmed(line.substr(0, colon))) != "content-disposition") {
    return;
  }
  const HeaderValue value = ParseHeaderValue(line.substr(colon + 1));
  if (const std::string* name = value.Find("name")) part_.name = *name;
  if (const std::string* filename = value.Find("filename")) part_.filename = *filename;
}

bool MultipartReader::Feed(std::string_view data) {
  // After the closing delimiter further pieces are accepted and dropped; after a failure each one
  // is answered with false.
  if (status_ != Status::kReading) return status_ == Status::kComplete;
  pending_.append(data);
  // What stays pending while no delimiter is in sight: a delimiter's start.
  const std::size_t keep = delimiter_.size() - 1;
  while (true) {
    switch (state_) {
      case State::kPreamble:
      case State::kContent: {
        const auto at = pending_.find(delimiter_);
        // For the boundary "b0undary" the delimiter has 12 bytes and keep is 11: of 20 pending
        // bytes without a delimiter, 9 are handed on and 11 stay, because one starting any earlier
        // would have been found whole.
        const std::size_t content = at == std::string::npos
                                        ? (pending_.size() > keep ? pending_.size() - keep : 0)
                                        : at;
        if (state_ == State::kContent && content > 0 && !on_data_(pending_.data(), content)) {
          return Fail(Status::kRefused);
        }
        if (at == std::string::npos) {
          pending_.erase(0, content);
          return true;
        }
        // The delimiter includes the CR LF before its dashes, so that line break is not handed on
        // as content.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // Two bytes are needed to tell the closing "--" from a line's end.
        if (pending_.size() < 2) return true;
        if (pending_.starts_with("--")) {
          state_ = State::kEpilogue;
          status_ = Status::kComplete;
          pending_.clear();
          return true;
        }
        // Blanks may follow the delimiter before its line ends.
        const auto end = pending_.find("\r\n");
        std::string_view blanks(pending_.data(), std::min(end, pending_.size()));
        // A last CR may be half of a CR LF that the next piece completes, so it is not judged yet.
        if (end == std::string::npos && blanks.ends_with('\r')) blanks.remove_suffix(1);
        if (blanks.find_first_not_of(kBlanks) != std::string_view::npos || blanks.size() > 1024) {
          return Fail(Status::kBroken);
        }
        if (end == std::string::npos) return true;
        pending_.erase(0, end + 2);
        part_ = Part{};
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        const auto end = pending_.find("\r\n");
        const std::size_t line = end == std::string::npos ? pending_.size() : end + 2;
        // An unfinished line counts too, so one that never ends is refused at the limit: with 1000
        // bytes counted and a limit of 1024, 25 pending bytes fail.
        if (part_.header_bytes + line > max_header_bytes_) return Fail(Status::kHeaderTooLarge);
        if (end == std::string::npos) return true;
        part_.header_bytes += line;
        // The empty line ends the block and its two bytes are counted, so a part without headers
        // has header_bytes 2.
        if (end == 0) {
          pending_.erase(0, 2);
          if (!on_part_(part_)) return Fail(Status::kRefused);
          state_ = State::kContent;
          break;
        }
        ReadHeaderLine(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 2);
        break;
      }
      case State::kEpilogue:
        return true;
    }
  }
}

}  // namespace zq::collector
