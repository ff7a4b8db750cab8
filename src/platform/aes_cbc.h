// AES-CBC with PKCS#7 padding. Windows: CNG (bcrypt). Linux: Nettle, whose
// AES needs no global set-up (OpenSSL 3's first use loads its providers and
// configuration, some milliseconds that the crashed application would wait).
#ifndef ZQ_PLATFORM_AES_CBC_H_
#define ZQ_PLATFORM_AES_CBC_H_

#include <string>
#include <string_view>

namespace zq::platform {

enum class AesCbcStatus {
  kOk,
  kKeyImportFailed,  // the key is not 16 or 32 bytes, or was refused
  kInitFailed,       // the IV is not 16 bytes, or the mode could not be set
  kDecryptFailed,    // not a multiple of 16 bytes, or invalid padding
};

// Decrypts |ciphertext| with |key| (16 or 32 bytes: AES-128 or AES-256) and
// the 16-byte |iv|, checks and strips the PKCS#7 padding, and stores the
// plaintext in |plaintext| on success. Does not log.
AesCbcStatus AesCbcDecrypt(std::string_view key, std::string_view iv,
                           std::string_view ciphertext, std::string* plaintext);

// Encrypts |plaintext| with PKCS#7 padding; the counterpart of AesCbcDecrypt,
// used by the configuration tool. Stores the ciphertext on success.
AesCbcStatus AesCbcEncrypt(std::string_view key, std::string_view iv,
                           std::string_view plaintext, std::string* ciphertext);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_AES_CBC_H_
