// MD5 (RFC 1321) digests of byte runs and of files. Windows: CNG (bcrypt,
// BCRYPT_MD5_ALGORITHM). Linux: Nettle.
#ifndef ZQ_PLATFORM_MD5_H_
#define ZQ_PLATFORM_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zq::platform {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5: Update() any number of times, then Finish() once.
class Md5Hasher final {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  // False when the system's MD5 could not be set up or refused the data;
  // the hasher then stays failed.
  bool Update(const void* data, std::size_t size);
  // The digest of everything fed in, or nullopt when any step failed.
  std::optional<Md5Digest> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Size of the pieces in which Md5OfFile reads.
inline constexpr std::size_t kMd5ReadSize = 65536;

// The digest of the bytes of the file at |path| (UTF-8), read in pieces of
// kMd5ReadSize, never whole. nullopt when the path cannot be opened for
// reading (Windows: also when another program holds it without read
// sharing), is not a regular file (Linux: FIFOs, sockets and devices are not
// opened in a way that could block), or a read fails. Does not log.
std::optional<Md5Digest> Md5OfFile(const std::string& path);

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_MD5_H_
