/*
 * Decodes a module's info record through the caller's reader: the fixed header is checked first,
 * then its two pointers lead to the dictionary and the annotation list, either of which may be
 * null. Each structure is copied into a local buffer before its fields are decoded, and sizes and
 * node counts are checked against caps before they are used. The first failure sets the error text
 * and ends the parse, leaving in the output whatever was gathered until then.
 */
#include "platform/crashpad_info_parser.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace zq::platform {
namespace {

std::uint64_t U64At(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::uint32_t U32At(const std::uint8_t* bytes) {
  // The top byte is widened to unsigned before its shift; as a promoted int, a value of 0x80 or
  // more would reach the sign bit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A slot's text: up to its first zero byte or its end.
std::string SlotText(const std::uint8_t* slot, std::size_t size) {
  const void* zero = std::memchr(slot, 0, size);
  const std::size_t length = zero ? static_cast<const std::uint8_t*>(zero) - slot : size;
  return std::string(reinterpret_cast<const char*>(slot), length);
}

// The zero-terminated text at |address|, at most kMaxAnnotationNameSize
// bytes, read piece by piece so that no read crosses into a page after the
// terminator.
bool ReadName(const MemoryReader& read, std::uint64_t address, std::string* name) {
  name->clear();
  while (name->size() < kMaxAnnotationNameSize) {
    const std::uint64_t at = address + name->size();
    // The address wrapped past the top of the address space.
    if (at < address) return false;
    // For a name at an address ending in 0xF80, the first piece is 4096 - 0xF80 = 128 bytes; if it
    // holds no zero, a second piece of up to 128 bytes starts on the next page.
    const std::size_t to_page_end = 4096 - at % 4096;
    std::uint8_t piece[kMaxAnnotationNameSize];
    const std::size_t size = std::min(to_page_end, kMaxAnnotationNameSize - name->size());
    if (!read(at, piece, size)) return false;
    const std::string text = SlotText(piece, size);
    name->append(text);
    // Text shorter than the piece means that its terminator was found.
    if (text.size() < size) return true;
  }
  // No terminator within the cap is not an error: the name is cut to kMaxAnnotationNameSize bytes.
  return true;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool ParseSimpleDictionary(const MemoryReader& read, std::uint64_t address,
                           ModuleAnnotations* out, std::string* error) {
  std::vector<std::uint8_t> entries(kSimpleDictionaryEntries * 2 * kSimpleSlotSize);
  // All 64 * 512 = 32768 bytes are read at once, so a dictionary that is only partly readable
  // fails as a whole.
  if (!read(address, entries.data(), entries.size()))
    return Fail(error, "simple annotations unreadable");
  for (std::size_t i = 0; i < kSimpleDictionaryEntries; ++i) {
    const std::uint8_t* key = entries.data() + i * 2 * kSimpleSlotSize;
    // An empty key marks an unused slot; later slots may still be in use, so the scan goes on.
    if (key[0] == 0) continue;
    // emplace leaves an existing key alone, which is what makes the first entry count.
    out->simple.emplace(SlotText(key, kSimpleSlotSize), SlotText(key + kSimpleSlotSize, kSimpleSlotSize));
  }
  return true;
}

bool ParseAnnotationList(const MemoryReader& read, std::uint64_t list, ModuleAnnotations* out,
                         std::string* error) {
  // The tail pointer (8 bytes) comes first, followed by the head sentinel node (32 bytes), whose
  // first field is its next pointer.
  std::uint8_t header[8 + kAnnotationNodeSize];
  if (!read(list, header, sizeof header)) return Fail(error, "annotation list unreadable");
  const std::uint64_t tail = U64At(header);
  std::uint64_t node = U64At(header + 8);  // the head sentinel's next
  std::set<std::uint64_t> seen;
  while (node != tail) {
    // Checked before the node is added: 400 nodes pass and a 401st fails. Nodes without a value
    // count too.
    if (seen.size() == kMaxAnnotationNodes) return Fail(error, "annotation list too long");
    if (!seen.insert(node).second) return Fail(error, "annotation list has a cycle");
    std::uint8_t bytes[kAnnotationNodeSize];
    if (!read(node, bytes, sizeof bytes)) return Fail(error, "annotation node unreadable");
    const std::uint32_t size = U32At(bytes + 0x18);
    // Must come before the resize below, as the size is the process's own claim.
    if (size > kMaxAnnotationValueSize) return Fail(error, "annotation value too large");
    // Size 0 means that the annotation is not set: its name and value pointers are not followed,
    // but its next pointer is.
    if (size != 0) {
      AnnotationObject object;
      object.type = static_cast<std::uint16_t>(bytes[0x1C] | bytes[0x1D] << 8);
      if (!ReadName(read, U64At(bytes + 0x08), &object.name))
        return Fail(error, "annotation name unreadable");
      object.value.resize(size);
      if (!read(U64At(bytes + 0x10), object.value.data(), size))
        return Fail(error, "annotation value unreadable");
      out->objects.push_back(std::move(object));
    }
    node = U64At(bytes);
  }
  return true;
}

}  // namespace

bool ParseCrashpadInfo(const MemoryReader& read, std::uint64_t record, ModuleAnnotations* out,
                       std::string* error) {
  std::uint8_t bytes[kInfoMinimumSize];
  if (!read(record, bytes, sizeof bytes)) return Fail(error, "info record unreadable");
  if (U32At(bytes) != kCrashpadInfoSignature) return Fail(error, "wrong info signature");
  // A larger record is accepted, and only its first kInfoMinimumSize bytes are used.
  if (U32At(bytes + 4) < kInfoMinimumSize) return Fail(error, "info record too small");
  if (U32At(bytes + 8) != kCrashpadInfoVersion) return Fail(error, "unknown info version");
  const std::uint64_t simple = U64At(bytes + kInfoSimpleDictionaryOffset);
  const std::uint64_t list = U64At(bytes + kInfoAnnotationListOffset);
  if (simple != 0 && !ParseSimpleDictionary(read, simple, out, error)) return false;
  return list == 0 || ParseAnnotationList(read, list, out, error);
}

}  // namespace zq::platform
