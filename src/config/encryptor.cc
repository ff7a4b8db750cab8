/*
 * Binds the configuration key and IV to the platform's AES-CBC routines and turns their status
 * into a bool plus a log line. Both decrypting functions share one path, while encryption logs a
 * single line of its own for any failure.
 */
#include "config/encryptor.h"

#include "config/config_key.h"
#include "log/logging.h"
#include "platform/aes_cbc.h"

namespace zq {
namespace {

// Logs the line that belongs to a failed AES status; true for kOk.
bool CheckStatus(platform::AesCbcStatus status) {
  switch (status) {
    case platform::AesCbcStatus::kOk:
      return true;
    case platform::AesCbcStatus::kKeyImportFailed:
      ZQ_LOG(ERROR) << "fail to import symmetric key";
      return false;
    case platform::AesCbcStatus::kInitFailed:
      ZQ_LOG(ERROR) << "Encryptor could not be initialized.";
      return false;
    case platform::AesCbcStatus::kDecryptFailed:
      ZQ_LOG(ERROR) << "Encryption failed: Could not decrypt.";
      return false;
  }
  // Reached only by a value outside the listed enumerators, which counts as failure.
  return false;
}

// One is subtracted for the terminating NUL that sizeof counts: a 16-character literal occupies 17
// bytes. The constants must stay arrays, as sizeof a pointer would give the wrong length.
std::string_view ConfigKey() { return {kConfigAesKey, sizeof kConfigAesKey - 1}; }
std::string_view ConfigIv() { return {kConfigAesIv, sizeof kConfigAesIv - 1}; }

}  // namespace

bool DecryptWithKey(std::string_view key, std::string_view iv, std::string_view ciphertext,
                    std::string* plaintext) {
  return CheckStatus(platform::AesCbcDecrypt(key, iv, ciphertext, plaintext));
}

bool DecryptConfig(std::string_view ciphertext, std::string* plaintext) {
  return DecryptWithKey(ConfigKey(), ConfigIv(), ciphertext, plaintext);
}

bool EncryptConfig(std::string_view plaintext, std::string* ciphertext) {
  const auto status = platform::AesCbcEncrypt(ConfigKey(), ConfigIv(), plaintext, ciphertext);
  if (status == platform::AesCbcStatus::kOk) return true;
  ZQ_LOG(ERROR) << "fail to encrypt config";
  return false;
}

}  // namespace zq
