// The configuration's plain layer: lenient JSON made into the record. The
// same text, encrypted and hex-encoded as the application writes the file,
// must read back to the same document.
#include <string>

#include "config/config_util.h"
#include "config/encryptor.h"
#include "config/hex.h"
#include "config/json_reader.h"
#include "fuzz/config_entry_common.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/json_compare.h"

namespace zq::fuzz {

int ConfigJsonFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view plaintext(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseLenientJson(plaintext);
  if (parsed && parsed->is_object()) CheckConfigDocument(*parsed);

  std::string ciphertext;
  ZQ_FUZZ_CHECK(EncryptConfig(plaintext, &ciphertext));
  ZQ_FUZZ_CHECK(!ciphertext.empty() && ciphertext.size() % 16 == 0);
  nlohmann::json root;
  const ConfigLoadResult result = DecodeConfigFileContent(HexEncode(ciphertext), &root);
  if (!parsed) {
    ZQ_FUZZ_CHECK(result == kJsonParseFailed);
  } else if (!parsed->is_object()) {
    ZQ_FUZZ_CHECK(result == kNotDictionary);
  } else {
    ZQ_FUZZ_CHECK(result == kOk);
    ZQ_FUZZ_CHECK(JsonEqual(root, *parsed));
  }
  return 0;
}

}  // namespace zq::fuzz
