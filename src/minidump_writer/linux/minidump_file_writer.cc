/*
 * Builds a minidump by appending blocks at an end offset that starts just past the space reserved
 * for the header and directory. Small blocks collect in the buffer and reach the file together; a
 * block of 256 KiB or more flushes the buffer first and then goes out directly, so file order
 * equals append order. Stream locations gather in memory until the closing step writes the
 * directory and, after it, the header. The first error sticks and makes later appends and the
 * closing step fail.
 */
#include "minidump_writer/linux/minidump_file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zq::minidump_writer::dump {
namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// Blocks at least this large skip the buffer.
constexpr std::size_t kDirectWriteSize = kBufferSize / 4;
constexpr std::uint64_t kRva32Limit = std::uint64_t{1} << 32;

}  // namespace

// Decodes one sequence per pass. A rejected sequence advances by a single byte, so a cut-off E2 82
// gives two U+FFFD, and a valid character right after a bad lead byte is still decoded.
std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    int extra = b0 < 0x80           ? 0
                : (b0 >> 5) == 0x6  ? 1
                : (b0 >> 4) == 0xe  ? 2
                : (b0 >> 3) == 0x1e ? 3
                                    : -1;
    char32_t cp = extra == 0   ? b0
                  : extra == 1 ? (b0 & 0x1f)
                  : extra == 2 ? (b0 & 0x0f)
                               : (b0 & 0x07);
    // Bounds the whole sequence before the loop below reads any continuation byte; a negative
    // count marks a byte that cannot start a sequence.
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      if ((b & 0xc0) != 0x80) valid = false;
      cp = cp << 6 | (b & 0x3f);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The validity test must come first, because the count that indexes the table may be -1. C0
    // 80, for instance, decodes to 0, which is below the two-byte minimum of 0x80.
    if (valid && (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)))
      valid = false;
    if (!valid) {
      out.push_back(u'\xfffd');
      ++i;
      continue;
    }
    // Surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD83D from the upper ten bits and
    // 0xDE00 from the lower ten.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

MinidumpFileWriter::MinidumpFileWriter(int fd, std::uint32_t max_streams)
    : fd_(fd), max_streams_(max_streams), buffer_(kBufferSize) {
  end_ = sizeof(minidump::Header) + std::uint64_t{max_streams} * sizeof(minidump::Directory);
  pending_offset_ = end_;
}

// Keeps the first error only, and turns a zero errno into EIO so that a failure can't look like
// success. It returns false so that callers can return its result.
bool MinidumpFileWriter::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

// Loops because pwrite may write less than asked or be interrupted. A write of zero bytes counts
// as a full disk, as retrying it could loop forever.
bool MinidumpFileWriter::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errno);
    if (n == 0) return Fail(ENOSPC);
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The pending bytes are dropped even when the write fails; the recorded error stops any later
// attempt. Afterwards the pending offset equals the end offset again.
bool MinidumpFileWriter::Flush() {
  if (error_ != 0) return false;
  if (pending_size_ == 0) return true;
  const bool ok = WriteAt(pending_offset_, buffer_.data(), pending_size_);
  pending_offset_ += pending_size_;
  pending_size_ = 0;
  return ok;
}

bool MinidumpFileWriter::AppendLarge(const void* data, std::size_t size) {
  if (error_ != 0) return false;
  // Without a buffer every block goes straight to the file.
  if (size >= kDirectWriteSize || buffer_.data() == nullptr) {
    // The buffered bytes precede this block in the file, so they go out first; the pending offset
    // then has to skip the block.
    if (!Flush() || !WriteAt(end_, data, size)) return false;
    end_ += size;
    pending_offset_ = end_;
    return true;
  }
  if (pending_size_ + size > kBufferSize && !Flush()) return false;
  if (size > 0) std::memcpy(buffer_.data() + pending_size_, data, size);
  pending_size_ += size;
  end_ += size;
  return true;
}

bool MinidumpFileWriter::Append(const void* data, std::size_t size,
                                minidump::LocationDescriptor* where) {
  if (error_ != 0) return false;
  if (end_ + size > kRva32Limit || size > UINT32_MAX) return Fail(EFBIG);
  if (where != nullptr)
    *where = {static_cast<std::uint32_t>(size), static_cast<minidump::Rva>(end_)};
  return AppendLarge(data, size);
}

// The outer remainder turns a full step into none: with alignment 8, an end of 13 needs 3 zeros
// and an end of 16 needs 0. The alignment must not be zero.
bool MinidumpFileWriter::Align(std::size_t alignment) {
  static constexpr char kZeros[16] = {};
  const std::size_t pad = static_cast<std::size_t>((alignment - end_ % alignment) % alignment);
  return pad <= sizeof kZeros ? Append(kZeros, pad) : Fail(EINVAL);
}

bool MinidumpFileWriter::AppendString(std::string_view utf8, minidump::Rva* rva) {
  const std::u16string text = Utf8ToUtf16(utf8);
  // The length counts bytes without the terminating zero, while the block below has room for it
  // and is zero-filled.
  const minidump::StringHeader header{static_cast<std::uint32_t>(text.size() * sizeof(char16_t))};
  std::string bytes(sizeof header + (text.size() + 1) * sizeof(char16_t), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, text.data(), text.size() * sizeof(char16_t));
  minidump::LocationDescriptor where{};
  if (!Align(4) || !Append(bytes.data(), bytes.size(), &where)) return false;
  *rva = where.rva;
  return true;
}

bool MinidumpFileWriter::AddStream(std::uint32_t type,
                                   const minidump::LocationDescriptor& location) {
  if (directory_.size() >= max_streams_) return Fail(E2BIG);
  directory_.push_back({type, location});
  return true;
}

bool MinidumpFileWriter::Finish(std::uint64_t dump_flags, std::uint32_t time_date_stamp) {
  if (!Flush()) return false;
  // Nothing of an older file may remain past the dump's end.
  struct stat info {};
  if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) > end_ &&
      ftruncate(fd_, static_cast<off_t>(end_)) != 0)
    return Fail(errno);
  // The header goes last, since its signature is what makes the file a valid dump.
  if (!directory_.empty() && !WriteAt(sizeof(minidump::Header), directory_.data(),
                                      directory_.size() * sizeof(minidump::Directory)))
    return false;
  minidump::Header header{};
  header.signature = minidump::kHeaderSignature;
  header.version = minidump::kHeaderVersion;
  header.number_of_streams = static_cast<std::uint32_t>(directory_.size());
  header.stream_directory_rva = sizeof(minidump::Header);
  header.time_date_stamp = time_date_stamp;
  header.flags = dump_flags;
  return WriteAt(0, &header, sizeof header);
}

}  // namespace zq::minidump_writer::dump
