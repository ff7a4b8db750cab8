#include "platform/aes_cbc.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <string>
#include <utility>

namespace zq::platform {
namespace {

constexpr std::size_t kBlockSize = 16;

// Owns an algorithm provider.
class ScopedAlgorithm final {
 public:
  ScopedAlgorithm() = default;
  ~ScopedAlgorithm() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  ScopedAlgorithm(const ScopedAlgorithm&) = delete;
  ScopedAlgorithm& operator=(const ScopedAlgorithm&) = delete;

  BCRYPT_ALG_HANDLE get() const { return handle_; }
  BCRYPT_ALG_HANDLE* receive() { return &handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Owns a key object.
class ScopedKey final {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  BCRYPT_KEY_HANDLE get() const { return handle_; }
  BCRYPT_KEY_HANDLE* receive() { return &handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

PUCHAR Bytes(std::string_view text) {
  // CNG takes non-const input buffers but only reads them.
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// Removes PKCS#7 padding (RFC 5652 section 6.3): the last byte n, 1 to 16,
// and n bytes of value n. False when |text| does not end that way.
bool StripPadding(std::string* text) {
  if (text->empty()) return false;
  const auto count = static_cast<unsigned char>(text->back());
  if (count == 0 || count > kBlockSize || count > text->size()) return false;
  for (std::size_t i = text->size() - count; i < text->size(); ++i) {
    if (static_cast<unsigned char>((*text)[i]) != count) return false;
  }
  text->resize(text->size() - count);
  return true;
}

// Runs AES-CBC with PKCS#7 padding in either direction.
AesCbcStatus RunCipher(bool encrypt, std::string_view key, std::string_view iv,
                       std::string_view input, std::string* output) {
  if (key.size() != 16 && key.size() != 32) return AesCbcStatus::kKeyImportFailed;
  if (iv.size() != kBlockSize) return AesCbcStatus::kInitFailed;
  if (!encrypt && (input.empty() || input.size() % kBlockSize != 0)) {
    return AesCbcStatus::kDecryptFailed;
  }
  if (input.size() > ULONG_MAX - kBlockSize) return AesCbcStatus::kDecryptFailed;

  ScopedAlgorithm algorithm;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(algorithm.receive(), BCRYPT_AES_ALGORITHM, nullptr, 0))) {
    return AesCbcStatus::kInitFailed;
  }
  static constexpr wchar_t kChainingMode[] = BCRYPT_CHAIN_MODE_CBC;
  if (!BCRYPT_SUCCESS(
          BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(kChainingMode)),
                            sizeof kChainingMode, 0))) {
    return AesCbcStatus::kInitFailed;
  }
  // A null key object lets CNG allocate and free it.
  ScopedKey key_handle;
  if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(algorithm.get(), key_handle.receive(), nullptr, 0,
                                                 Bytes(key), static_cast<ULONG>(key.size()), 0))) {
    return AesCbcStatus::kKeyImportFailed;
  }

  // CNG updates the IV in place; work on a copy.
  unsigned char chain[kBlockSize];
  iv.copy(reinterpret_cast<char*>(chain), kBlockSize);
  // Encryption adds one to sixteen bytes of padding; decryption only removes.
  std::string result(input.size() + (encrypt ? kBlockSize : 0), '\0');
  // CNG wants a readable buffer even for no input.
  char empty = 0;
  const PUCHAR in = input.empty() ? reinterpret_cast<PUCHAR>(&empty) : Bytes(input);
  const auto in_size = static_cast<ULONG>(input.size());
  auto* out = reinterpret_cast<PUCHAR>(result.data());
  const auto out_size = static_cast<ULONG>(result.size());
  ULONG written = 0;
  // Decryption checks the padding itself: what BCRYPT_BLOCK_PADDING accepts
  // differs between CNG implementations (Wine's takes a zero or mismatched
  // padding), and a wrong key must fail the same way everywhere.
  const NTSTATUS status =
      encrypt ? BCryptEncrypt(key_handle.get(), in, in_size, nullptr, chain, kBlockSize, out,
                              out_size, &written, BCRYPT_BLOCK_PADDING)
              : BCryptDecrypt(key_handle.get(), in, in_size, nullptr, chain, kBlockSize, out,
                              out_size, &written, 0);
  if (!BCRYPT_SUCCESS(status) || written > result.size()) return AesCbcStatus::kDecryptFailed;
  result.resize(written);
  if (!encrypt && !StripPadding(&result)) return AesCbcStatus::kDecryptFailed;
  *output = std::move(result);
  return AesCbcStatus::kOk;
}

}  // namespace

AesCbcStatus AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext,
                           std::string* plaintext) {
  return RunCipher(false, key, iv, ciphertext, plaintext);
}

AesCbcStatus AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                           std::string* ciphertext) {
  return RunCipher(true, key, iv, plaintext, ciphertext);
}

}  // namespace zq::platform
