// The info record and the ELF note that leads the reporter to it: name
// "Crashpad" (9 bytes with its terminator), type "INFO", an 8-byte
// descriptor holding the record's address less the descriptor's own,
// resolved by the linker.
#include "crash_annotations_layout.h"

namespace zq::client {

SimpleDictionary g_simple_dictionary = {};
AnnotationList g_annotation_list = {&g_annotation_list.tail_node,
                                    {&g_annotation_list.tail_node, nullptr, nullptr, 0, 0, 0},
                                    {nullptr, nullptr, nullptr, 0, 0, 0}};

}  // namespace zq::client

extern "C" {
__attribute__((used)) zq::client::InfoRecord zq_crash_annotations_info = {
    0x43506164, sizeof(zq::client::InfoRecord), 1, 0, {0, 0},
    &zq::client::g_simple_dictionary, 0, &zq::client::g_annotation_list, 0};
}

asm(R"(
  .pushsection .note.crashpad.info,"a",@note
  .balign 4
  .long 9
  .long 8
  .long 0x4f464e49
  .asciz "Crashpad"
  .balign 4
  .quad zq_crash_annotations_info - .
  .popsection
)");
