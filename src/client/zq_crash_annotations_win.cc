// The info record at the start of the image's section "CPADinfo", where the
// reporter looks for it.
#include "crash_annotations_layout.h"

namespace zq::client {

SimpleDictionary g_simple_dictionary = {};
AnnotationList g_annotation_list = {&g_annotation_list.tail_node,
                                    {&g_annotation_list.tail_node, nullptr, nullptr, 0, 0, 0},
                                    {nullptr, nullptr, nullptr, 0, 0, 0}};

}  // namespace zq::client

extern "C" {
__attribute__((section("CPADinfo"), used)) zq::client::InfoRecord zq_crash_annotations_info = {
    0x43506164, sizeof(zq::client::InfoRecord), 1, 0, {0, 0},
    &zq::client::g_simple_dictionary, 0, &zq::client::g_annotation_list, 0};
}
