// The exports of zq_crash_client.dll, loaded into this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/win/wide_string_win.h"
#include "test_support/scoped_temp_dir.h"
#include "zq_crash_client.h"

namespace zq::client {
namespace {

// The names in the export directory of a loaded 64-bit module.
std::set<std::string> ExportedNames(HMODULE module) {
  // An HMODULE is the address at which the module is mapped, so the relative addresses in its
  // headers need only this base added, with no file offsets to convert.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  // A module without an export directory has size 0 here; the empty set then fails the name checks
  // in the test.
  if (entry.Size == 0) return names;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* name_addresses = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  // NumberOfNames counts named exports only, so an export by ordinal alone does not show up in the
  // set. The names are copied, and so outlive the module.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.insert(reinterpret_cast<const char*>(base + name_addresses[i]));
  }
  return names;
}

TEST(CrashClientSharedLibrary, ExportsTheApiOnly) {
  const std::wstring path = platform::Utf8ToWide(test::BinDir() + "\\zq_crash_client.dll");
  const HMODULE library = LoadLibraryW(path.c_str());
  ASSERT_NE(library, nullptr) << GetLastError();
  const std::set<std::string> names = ExportedNames(library);
  for (const char* name : {"zq_crash_client_options_init", "zq_crash_client_install", "zq_crash_client_set_crash_info",
                           "zq_crash_client_uninstall", "zq_crash_client_error_text", "zq_crash_client_init_thread",
                           "zq_crash_client_dump_without_crash", "zq_crash_client_watch_thread",
                           "zq_crash_client_heartbeat", "zq_crash_client_unwatch_thread",
                           "zq_crash_client_add_attachment", "zq_crash_client_remove_attachment",
                           "zq_crash_client_add_breadcrumb", "zq_crash_client_set_upload_consent"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // Nothing but the C functions of the public headers: no C++ names.
  for (const std::string& name : names) EXPECT_TRUE(name.starts_with("zq_crash_")) << name;
  using ErrorText = const char* (*)(int);
  // GetProcAddress returns a generic function pointer; going through void (*)() avoids compiler
  // warnings about casts between unlike function types.
  const auto error_text =
      reinterpret_cast<ErrorText>(reinterpret_cast<void (*)()>(GetProcAddress(library, "zq_crash_client_error_text")));
  ASSERT_NE(error_text, nullptr);
  EXPECT_STREQ(error_text(ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED), "the crash client is not installed");
  // error_text points into the library, so it must not be called after this.
  FreeLibrary(library);
}

}  // namespace
}  // namespace zq::client
