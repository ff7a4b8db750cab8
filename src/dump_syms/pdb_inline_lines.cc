#include "dump_syms/pdb_inline_lines.h"

#include <optional>

// The annotations are CodeView's BinaryAnnotationsOpCode: compressed
// unsigned numbers (1, 2 or 4 bytes by their high bits), signed ones with
// the sign in the low bit.
namespace zq::dump_syms {
namespace {

enum Op : std::uint32_t {
  kInvalid = 0,
  kCodeOffset = 1,
  kChangeCodeOffsetBase = 2,
  kChangeCodeOffset = 3,
  kChangeCodeLength = 4,
  kChangeFile = 5,
  kChangeLineOffset = 6,
  kChangeLineEndDelta = 7,
  kChangeRangeKind = 8,
  kChangeColumnStart = 9,
  kChangeColumnEndDelta = 10,
  kChangeCodeOffsetAndLineOffset = 11,
  kChangeCodeLengthAndCodeOffset = 12,
  kChangeColumnEnd = 13,
};

// Reads compressed numbers from the annotations.
class Reader final {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }

  std::optional<std::uint32_t> Unsigned() {
    if (done()) return std::nullopt;
    const std::uint8_t first = data_[at_++];
    if ((first & 0x80) == 0) return first;
    if ((first & 0xc0) == 0x80) {
      if (done()) return std::nullopt;
      return (first & 0x3fu) << 8 | data_[at_++];
    }
    if ((first & 0xe0) != 0xc0 || data_.size() - at_ < 3) return std::nullopt;
    const std::uint32_t value = (first & 0x1fu) << 24 | std::uint32_t{data_[at_]} << 16 |
                                std::uint32_t{data_[at_ + 1]} << 8 | data_[at_ + 2];
    at_ += 3;
    return value;
  }
  static std::int64_t Signed(std::uint32_t value) {
    return (value & 1) ? -static_cast<std::int64_t>(value >> 1) : static_cast<std::int64_t>(value >> 1);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// The pieces made so far and the state that makes the next.
class Runner final {
 public:
  Runner(std::uint32_t line, std::uint32_t file) : line_(line), file_(file) {}

  void MoveBy(std::uint64_t delta) { offset_ = Cap(offset_ + delta); }
  void MoveTo(std::uint64_t offset) { offset_ = offset; }
  void AddLine(std::int64_t delta) { line_ = static_cast<std::uint32_t>(static_cast<std::int64_t>(line_) + delta); }
  void SetFile(std::uint32_t file) { file_ = file; }

  // A piece of code starts here: the one before ends here unless its length
  // ended it.
  void Start() {
    EndOpen(offset_);
    open_ = InlineLine{offset_, 0, line_, file_};
  }
  // The open piece is |length| long; the offset moves past it.
  void Length(std::uint64_t length) {
    if (!open_) return;
    offset_ = Cap(open_->start + length);
    EndOpen(offset_);
  }
  std::vector<InlineLine> Finish() {
    open_.reset();  // a piece without an end
    return std::move(pieces_);
  }

 private:
  static constexpr std::uint64_t kMaxOffset = 0xffffffff;
  static std::uint64_t Cap(std::uint64_t offset) { return offset < kMaxOffset ? offset : kMaxOffset; }

  void EndOpen(std::uint64_t end) {
    if (open_ && end > open_->start) {
      open_->end = end;
      pieces_.push_back(*open_);
    }
    open_.reset();
  }

  std::uint64_t offset_ = 0;
  std::uint32_t line_;
  std::uint32_t file_;
  std::optional<InlineLine> open_;
  std::vector<InlineLine> pieces_;
};

}  // namespace

std::vector<InlineLine> RunInlineAnnotations(std::span<const std::uint8_t> data, std::uint32_t first_line,
                                             std::uint32_t first_file) {
  Reader reader(data);
  Runner runner(first_line, first_file);
  while (!reader.done()) {
    const std::optional<std::uint32_t> op = reader.Unsigned();
    if (!op || *op == kInvalid || *op > kChangeColumnEnd) break;  // the rest is padding or damage
    const std::optional<std::uint32_t> operand = reader.Unsigned();
    if (!operand) break;
    switch (*op) {
      case kCodeOffset:
        runner.MoveTo(*operand);
        runner.Start();
        break;
      case kChangeCodeOffset:
        runner.MoveBy(*operand);
        runner.Start();
        break;
      case kChangeCodeLength:
        runner.Length(*operand);
        break;
      case kChangeFile:
        runner.SetFile(*operand);
        break;
      case kChangeLineOffset:
        runner.AddLine(Reader::Signed(*operand));
        break;
      case kChangeCodeOffsetAndLineOffset:
        runner.AddLine(Reader::Signed(*operand >> 4));
        runner.MoveBy(*operand & 15);
        runner.Start();
        break;
      case kChangeCodeLengthAndCodeOffset: {
        const std::optional<std::uint32_t> delta = reader.Unsigned();
        if (!delta) return runner.Finish();  // cut short: what follows is no annotation
        runner.MoveBy(*delta);
        runner.Start();
        runner.Length(*operand);
        break;
      }
      default:
        break;  // columns, range kinds, separated code: nothing a line record holds
    }
  }
  return runner.Finish();
}

}  // namespace zq::dump_syms
