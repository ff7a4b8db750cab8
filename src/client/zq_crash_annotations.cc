/*
 * Keeps simple annotations in a fixed table and string annotations in a linked list, both laid out
 * for a reader in another process. One mutex serialises the writers here, but it cannot hold that
 * reader back, so the order of the stores matters: new entries and nodes are filled before they
 * become reachable, and a string's size is zero while its pointer changes. Nodes are never
 * unlinked or freed.
 */
#include "zq_crash_annotations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "crash_annotations_layout.h"

namespace zq::client {

namespace {

std::mutex g_annotations_mutex;
// Every value buffer ever published: a replaced one stays allocated, since a
// reader may still be reading it.
std::vector<std::unique_ptr<char[]>> g_values;

// Copies |text| into a slot, cut so that the slot keeps a terminator.
void CopyToSlot(char* slot, const char* text) {
  // A text of 300 bytes keeps 255. Zeroing the whole slot first also removes the rest of a longer
  // earlier text, and lets keys be compared as whole slots.
  const std::size_t length = strnlen(text, ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT - 1);
  std::memset(slot, 0, ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT);
  std::memcpy(slot, text, length);
}

// The node of string annotation |name| (not empty), added at the head of
// the list when missing. Callers hold g_annotations_mutex.
AnnotationNode* FindOrAddNode(const char* name) {
  // The search uses the cut length, so names that agree in their first 255 bytes share one node.
  const std::size_t name_length = strnlen(name, ZQ_CRASH_ANNOTATIONS_NAME_SIZE - 1);
  // The list ends at tail_node, not at a null pointer.
  AnnotationNode* node = g_annotation_list.head.next;
  while (node != &g_annotation_list.tail_node &&
         !(std::strlen(node->name) == name_length && std::memcmp(node->name, name, name_length) == 0))
    node = node->next;
  if (node != &g_annotation_list.tail_node) return node;
  // Names and nodes live as long as the process.
  char* copy = new char[name_length + 1]();
  // The array was zeroed when allocated, so the byte after the name is already its terminator.
  std::memcpy(copy, name, name_length);
  // The node starts unset, with no value and size 0, and already points to the old first node when
  // head.next is switched to it.
  node = new AnnotationNode{g_annotation_list.head.next, copy, nullptr, 0, 1, 0};
  g_annotation_list.head.next = node;
  return node;
}

}  // namespace

// The name must be neither null nor empty, as nothing here checks it. The pointer stays valid, but
// the lock ends on return and does not cover what the caller then does with the node.
AnnotationNode* StringAnnotationNode(const char* name) {
  const std::lock_guard lock(g_annotations_mutex);
  return FindOrAddNode(name);
}

// The node must have a name, outlive the list's use and not be in the list yet: publishing the
// first node again would make it its own successor, and a search could go round forever. Duplicate
// names are not looked for.
void PublishAnnotationNode(AnnotationNode* node) {
  const std::lock_guard lock(g_annotations_mutex);
  node->next = g_annotation_list.head.next;
  g_annotation_list.head.next = node;
}

}  // namespace zq::client

using zq::client::g_annotation_list;
using zq::client::g_simple_dictionary;

extern "C" zq_crash_client_result zq_crash_annotations_set_simple(const char* key, const char* value) {
  if (key == nullptr || key[0] == '\0' || value == nullptr) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(zq::client::g_annotations_mutex);
  char wanted[ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT];
  // The key is cut and padded just as stored keys are, so an overlong key finds its earlier entry.
  zq::client::CopyToSlot(wanted, key);
  char (*free_entry)[2][ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT] = nullptr;
  for (auto& entry : g_simple_dictionary.entries) {
    if (std::memcmp(entry[0], wanted, sizeof wanted) == 0) {
      zq::client::CopyToSlot(entry[1], value);
      return ZQ_CRASH_CLIENT_OK;
    }
    if (entry[0][0] == '\0' && free_entry == nullptr) free_entry = &entry;
  }
  // With 64 different keys stored, a new one is refused, while those present can still be changed.
  if (free_entry == nullptr) return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  // The value before the key: a reader sees a used entry only when complete.
  zq::client::CopyToSlot((*free_entry)[1], value);
  std::memcpy((*free_entry)[0], wanted, sizeof wanted);
  return ZQ_CRASH_CLIENT_OK;
}

extern "C" zq_crash_client_result zq_crash_annotations_set_string(const char* name, const char* value,
                                                                  size_t size) {
  if (name == nullptr || name[0] == '\0' || (value == nullptr && size != 0))
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(zq::client::g_annotations_mutex);
  zq::client::AnnotationNode* node = zq::client::FindOrAddNode(name);
  const std::size_t kept = std::min<std::size_t>(size, ZQ_CRASH_ANNOTATIONS_VALUE_SIZE);
  char* bytes = nullptr;
  if (kept != 0) {
    // Each call with a non-empty value adds a buffer that is never released, so memory grows with
    // every update, even of the same name.
    bytes = zq::client::g_values.emplace_back(new char[kept]).get();
    std::memcpy(bytes, value, kept);
  }
  // Were a 20-byte value replaced by a 3-byte one without this step, a reader could pair the new
  // pointer with the old size and run past the buffer.
  node->size = 0;
  node->value = bytes;
  node->size = static_cast<std::uint32_t>(kept);
  return ZQ_CRASH_CLIENT_OK;
}

extern "C" zq_crash_client_result zq_crash_annotations_point_string(const char* name, const char* value,
                                                                    size_t size) {
  if (name == nullptr || name[0] == '\0' || (value == nullptr && size != 0))
    return ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT;
  const std::lock_guard lock(zq::client::g_annotations_mutex);
  zq::client::AnnotationNode* node = zq::client::FindOrAddNode(name);
  node->size = 0;
  node->value = size == 0 ? nullptr : value;
  // The cut comes before the narrowing to 32 bits; the other way round, a size of 4294967301 would
  // turn into 5.
  node->size = static_cast<std::uint32_t>(std::min<std::size_t>(size, ZQ_CRASH_ANNOTATIONS_VALUE_SIZE));
  return ZQ_CRASH_CLIENT_OK;
}
