// The in-memory layout of this process's annotations (x86-64): the info
// record that the platform file places where the reporter looks for it.
#ifndef ZQ_CLIENT_CRASH_ANNOTATIONS_LAYOUT_H_
#define ZQ_CLIENT_CRASH_ANNOTATIONS_LAYOUT_H_

#include <cstdint>

#include "zq_crash_annotations.h"

namespace zq::client {

// One annotation object of the list.
struct AnnotationNode {
  AnnotationNode* next;
  const char* name;
  const void* value;
  std::uint32_t size;  // 0: unset
  std::uint16_t type;  // 1: a string
  std::uint16_t reserved;
};
static_assert(sizeof(AnnotationNode) == 32);

// The list: the tail sentinel's address, then the head sentinel.
struct AnnotationList {
  AnnotationNode* tail;
  AnnotationNode head;
  AnnotationNode tail_node;
};

// 64 entries of a key slot and a value slot.
struct SimpleDictionary {
  char entries[ZQ_CRASH_ANNOTATIONS_SIMPLE_ENTRIES][2][ZQ_CRASH_ANNOTATIONS_SIMPLE_SLOT];
};

// The info record: signature "CPad", its size, version 1, the dictionary at
// 0x20 and the list at 0x30.
struct InfoRecord {
  std::uint32_t signature;
  std::uint32_t size;
  std::uint32_t version;
  std::uint32_t reserved0;
  std::uint64_t reserved1[2];
  SimpleDictionary* simple;
  std::uint64_t reserved2;
  AnnotationList* list;
  std::uint64_t reserved3;
};
static_assert(sizeof(InfoRecord) == 0x40);

// Defined by the platform file beside the record, so that linking the
// functions that fill them also links the record and what points to it.
extern SimpleDictionary g_simple_dictionary;
extern AnnotationList g_annotation_list;

// The node of string annotation |name| (not empty) in this module's list,
// added unset when missing; it lives as long as the process. The dump path
// sets its value by writing the node (size last, cleared first) without the
// annotations' lock, while no crash can be reported.
AnnotationNode* StringAnnotationNode(const char* name);

// Puts |node| (filled, its next ignored; static storage: it lives as long
// as the library) at the head of the list: the breadcrumb ring's object.
// Takes the annotations' lock: call while the library loads or from
// ordinary code, never from a signal handler.
void PublishAnnotationNode(AnnotationNode* node);

}  // namespace zq::client

// The record itself, under a C name that the Linux note refers to; defined
// by the platform file.
extern "C" zq::client::InfoRecord zq_crash_annotations_info;

#endif  // ZQ_CLIENT_CRASH_ANNOTATIONS_LAYOUT_H_
