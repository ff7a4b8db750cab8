/*
 * Encrypts and decrypts whole strings with AES-CBC through Nettle. Both public functions go
 * through RunCipher, which checks the sizes, pads a copy of the input before encrypting, or checks
 * and strips the padding after decrypting. RunCbc transforms that copy in place, with the key size
 * fixed by its template argument. The caller's output string is assigned only after every step has
 * succeeded.
 */
#include "platform/aes_cbc.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <cstdint>
#include <cstring>

namespace zq::platform {
namespace {

constexpr std::size_t kBlockSize = AES_BLOCK_SIZE;

// One key size's context and functions.
template <typename Context>
struct AesKind {
  // The key's length is not passed: each function reads as many bytes as its AES variant needs, so
  // RunCipher checks the size first.
  void (*set_encrypt_key)(Context*, const std::uint8_t*);
  void (*set_decrypt_key)(Context*, const std::uint8_t*);
  // Nettle's argument order: context, length, destination, source.
  void (*encrypt)(const Context*, std::size_t, std::uint8_t*, const std::uint8_t*);
  void (*decrypt)(const Context*, std::size_t, std::uint8_t*, const std::uint8_t*);
};

// Runs CBC over |bytes| in place; its size is a multiple of the block size.
template <typename Context>
void RunCbc(const AesKind<Context>& kind, bool encrypt, std::string_view key,
            std::string_view iv, std::string* bytes) {
  Context context;
  const auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  std::uint8_t chain[kBlockSize];
  // Nettle overwrites the chaining block as it goes, so it gets a copy and |iv| stays unchanged.
  // RunCipher has made sure that |iv| holds a full block.
  std::memcpy(chain, iv.data(), kBlockSize);
  auto* data = reinterpret_cast<std::uint8_t*>(bytes->data());
  if (encrypt) {
    kind.set_encrypt_key(&context, key_bytes);
    // Nettle's CBC functions take any block cipher through an untyped context, hence the cast.
    // Source and destination may be the same buffer.
    cbc_encrypt(&context, reinterpret_cast<nettle_cipher_func*>(kind.encrypt), kBlockSize, chain,
                bytes->size(), data, data);
  } else {
    // Decryption runs the block cipher backwards and needs its own key schedule.
    kind.set_decrypt_key(&context, key_bytes);
    cbc_decrypt(&context, reinterpret_cast<nettle_cipher_func*>(kind.decrypt), kBlockSize, chain,
                bytes->size(), data, data);
  }
  std::memset(&context, 0, sizeof context);
}

// The PKCS#7 padding's length at the end of |plaintext|, or 0 when the
// padding is not valid.
std::size_t PaddingLength(const std::string& plaintext) {
  // |plaintext| holds at least one block here, so back() exists and stepping back by up to 16
  // bytes stays inside the string.
  const std::size_t length = static_cast<unsigned char>(plaintext.back());
  if (length == 0 || length > kBlockSize) return 0;
  for (std::size_t i = plaintext.size() - length; i < plaintext.size(); ++i) {
    if (static_cast<unsigned char>(plaintext[i]) != length) return 0;
  }
  return length;
}

// AES-CBC with PKCS#7 padding in either direction (Nettle: no global set-up,
// so the first call costs no more than the others).
AesCbcStatus RunCipher(bool encrypt, std::string_view key, std::string_view iv,
                       std::string_view input, std::string* output) {
  // Only 16- and 32-byte keys pass; a 24-byte AES-192 key is refused.
  if (key.size() != AES128_KEY_SIZE && key.size() != AES256_KEY_SIZE) {
    return AesCbcStatus::kKeyImportFailed;
  }
  if (iv.size() != kBlockSize) return AesCbcStatus::kInitFailed;
  // Padding makes even an empty plaintext one block long, so an empty ciphertext cannot be a valid
  // one.
  if (!encrypt && (input.empty() || input.size() % kBlockSize != 0)) {
    return AesCbcStatus::kDecryptFailed;
  }
  std::string bytes(input);
  if (encrypt) {
    // Padding is added even to whole blocks, so decryption can count on finding some: 20 bytes get
    // 12 bytes of value 12, 16 bytes get 16 of value 16.
    const std::size_t padding = kBlockSize - input.size() % kBlockSize;
    bytes.append(padding, static_cast<char>(padding));
  }
  if (key.size() == AES128_KEY_SIZE) {
    RunCbc(AesKind<aes128_ctx>{aes128_set_encrypt_key, aes128_set_decrypt_key, aes128_encrypt,
                               aes128_decrypt},
           encrypt, key, iv, &bytes);
  } else {
    RunCbc(AesKind<aes256_ctx>{aes256_set_encrypt_key, aes256_set_decrypt_key, aes256_encrypt,
                               aes256_decrypt},
           encrypt, key, iv, &bytes);
  }
  if (!encrypt) {
    const std::size_t padding = PaddingLength(bytes);
    if (padding == 0) return AesCbcStatus::kDecryptFailed;
    // A block of padding alone leaves an empty string, which is a valid result.
    bytes.resize(bytes.size() - padding);
  }
  *output = std::move(bytes);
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
