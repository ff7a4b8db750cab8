#include "platform/aes_cbc.h"

#include <openssl/evp.h>

#include <memory>

namespace zq::platform {
namespace {

constexpr std::size_t kBlockSize = 16;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using ScopedCipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Runs AES-CBC with PKCS#7 padding in either direction.
AesCbcStatus RunCipher(bool encrypt, std::string_view key, std::string_view iv,
                       std::string_view input, std::string* output) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (cipher == nullptr) return AesCbcStatus::kKeyImportFailed;
  if (iv.size() != kBlockSize) return AesCbcStatus::kInitFailed;
  if (!encrypt && (input.empty() || input.size() % kBlockSize != 0)) {
    return AesCbcStatus::kDecryptFailed;
  }
  ScopedCipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return AesCbcStatus::kInitFailed;
  }
  std::string result(input.size() + kBlockSize, '\0');
  int written = 0;
  int final_written = 0;
  auto* out = reinterpret_cast<unsigned char*>(result.data());
  if (EVP_CipherUpdate(context.get(), out, &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out + written, &final_written) != 1) {
    return AesCbcStatus::kDecryptFailed;
  }
  result.resize(static_cast<std::size_t>(written + final_written));
  *output = std::move(result);
  return AesCbcStatus::kOk;
}

}  // namespace

AesCbcStatus AesCbcDecrypt(std::string_view key, std::string_view iv,
                           std::string_view ciphertext, std::string* plaintext) {
  return RunCipher(false, key, iv, ciphertext, plaintext);
}

AesCbcStatus AesCbcEncrypt(std::string_view key, std::string_view iv,
                           std::string_view plaintext, std::string* ciphertext) {
  return RunCipher(true, key, iv, plaintext, ciphertext);
}

}  // namespace zq::platform
