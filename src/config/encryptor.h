// Decryption of the configuration file's ciphertext.
#ifndef ZQ_CONFIG_ENCRYPTOR_H_
#define ZQ_CONFIG_ENCRYPTOR_H_

#include <string>
#include <string_view>

namespace zq {

// Decrypts |ciphertext| with AES-CBC and PKCS#7 padding under the build's
// configuration key and IV. Returns true with the plaintext in |plaintext|;
// false on failure with one ERROR line logged.
bool DecryptConfig(std::string_view ciphertext, std::string* plaintext);

// The same with an explicit key (16 or 32 bytes: AES-128 or AES-256) and IV.
bool DecryptWithKey(std::string_view key, std::string_view iv, std::string_view ciphertext,
                    std::string* plaintext);

// Encrypts |plaintext| under the build's configuration key and IV, as the
// application does when it writes the file. False on failure (logged).
bool EncryptConfig(std::string_view plaintext, std::string* ciphertext);

}  // namespace zq

#endif  // ZQ_CONFIG_ENCRYPTOR_H_
