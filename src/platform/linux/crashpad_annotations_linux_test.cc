// The Linux reader on this very process: its own ELF note leads to a
// record that each case spoils in place before reading through a pidfd.
#include "platform/crashpad_annotations.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// A record with its dictionary and list, laid out as a client lays them out.
struct TestNode {
  TestNode* next;
  const char* name;
  const void* value;
  std::uint32_t size;
  std::uint16_t type;
  std::uint16_t reserved;
};
struct TestList {
  TestNode* tail;
  TestNode head;
  TestNode tail_node;
};
struct TestRecord {
  std::uint32_t signature, size, version, reserved0;
  std::uint64_t reserved1[2];
  char (*simple)[2][256];
  std::uint64_t reserved2;
  TestList* list;
  std::uint64_t reserved3;
};

char g_test_simple[64][2][256];
TestList g_test_list;
TestNode g_test_node;

}  // namespace

extern "C" {
__attribute__((used)) TestRecord zq_test_annotations_info;
}

asm(R"(
  .pushsection .note.crashpad.info,"a",@note
  .balign 4
  .long 9
  .long 8
  .long 0x4f464e49
  .asciz "Crashpad"
  .balign 4
  .quad zq_test_annotations_info - .
  .popsection
)");

namespace zq::platform {
namespace {

// Lays out a good record: simple "k"="v" and string annotation "s"="value".
void ResetRecord() {
  std::memset(g_test_simple, 0, sizeof g_test_simple);
  std::strcpy(g_test_simple[0][0], "k");
  std::strcpy(g_test_simple[0][1], "v");
  g_test_node = {&g_test_list.tail_node, "s", "value", 5, 1, 0};
  g_test_list = {&g_test_list.tail_node, {&g_test_node, nullptr, nullptr, 0, 0, 0}, {}};
  zq_test_annotations_info = {0x43506164, sizeof(TestRecord), 1, 0, {0, 0}, g_test_simple, 0,
                              &g_test_list, 0};
}

// What the reader gives for this process's own executable.
std::optional<ModuleAnnotationsRead> ReadSelf() {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  EXPECT_GE(pidfd, 0);
  const auto modules = ReadCrashpadAnnotations(static_cast<NativeHandleValue>(pidfd));
  close(pidfd);
  if (!modules) return std::nullopt;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& module : *modules) {
    if (module.module_name == self) return module;
  }
  return std::nullopt;
}

TEST(CrashpadAnnotationsLinux, ReadsOwnRecordThroughItsNote) {
  ResetRecord();
  const auto self = ReadSelf();
  ASSERT_TRUE(self);
  ASSERT_TRUE(self->ok) << self->error;
  EXPECT_EQ(self->annotations.simple, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_EQ(self->annotations.objects.size(), 1u);
  EXPECT_EQ(self->annotations.objects[0].name, "s");
  EXPECT_EQ(self->annotations.objects[0].value, "value");
}

TEST(CrashpadAnnotationsLinux, HostileRecord_ModuleFailsWithReason) {
  const struct {
    const char* what;
    void (*spoil)();
  } cases[] = {
      {"bad signature", [] { zq_test_annotations_info.signature = 0x41414141; }},
      {"cycle", [] { g_test_node.next = &g_test_node; }},
      {"huge size", [] { g_test_node.size = 0x7FFFFFFF; }},
      {"unmapped list", [] { zq_test_annotations_info.list = reinterpret_cast<TestList*>(8); }},
  };
  for (const auto& c : cases) {
    ResetRecord();
    c.spoil();
    const auto self = ReadSelf();
    ASSERT_TRUE(self) << c.what;
    EXPECT_FALSE(self->ok) << c.what;
    EXPECT_FALSE(self->error.empty()) << c.what;
  }
  ResetRecord();
}

}  // namespace
}  // namespace zq::platform
