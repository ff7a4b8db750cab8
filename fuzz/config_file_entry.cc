// The configuration file's content: hexadecimal text of the AES-CBC
// ciphertext of lenient JSON, as DecodeConfigFileContent reads it, and the
// hex layer on its own.
#include <string>

#include "config/config_util.h"
#include "config/hex.h"
#include "fuzz/config_entry_common.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int ConfigFileFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto bytes = HexDecode(content);
  if (bytes) {
    ZQ_FUZZ_CHECK(bytes->size() * 2 == content.size());
    std::string upper(content);
    for (char& c : upper) c = Upper(c);
    ZQ_FUZZ_CHECK(HexEncode(*bytes) == upper);
  }
  nlohmann::json root;
  const ConfigLoadResult result = DecodeConfigFileContent(content, &root);
  ZQ_FUZZ_CHECK(bytes || result == kHexDecodeFailed);
  // Only whole AES blocks can decrypt.
  if (bytes && (bytes->empty() || bytes->size() % 16 != 0)) ZQ_FUZZ_CHECK(result == kDecryptFailed);
  if (result == kOk) CheckConfigDocument(root);
  return 0;
}

}  // namespace zq::fuzz
