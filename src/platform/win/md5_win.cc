/*
 * Computes MD5 digests through Windows CNG, piece by piece or for a whole file. A hasher opens its
 * provider and hash object on construction, takes data in any number of updates and yields its
 * digest once. One flag carries failure through these steps: after the first error later updates
 * hash nothing and no digest comes out.
 */
#include "platform/md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <vector>

#include "platform/win/wide_string_win.h"

namespace zq::platform {

// ok holds from a successful construction until the first failed update or Finish, whichever comes
// first.
struct Md5Hasher::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {
  // A null hash object lets CNG allocate and free it.
  state_->ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_MD5_ALGORITHM,
                                                 nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Md5Hasher::~Md5Hasher() {
  // The hash object goes before the provider it was created from. Either is null if the
  // constructor failed before creating it.
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Md5Hasher::Update(const void* data, std::size_t size) {
  // CNG takes a non-const buffer and a 32-bit length; it only reads.
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (state_->ok && size > 0) {
    // At most 1 GiB per call, which fits ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG piece = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, piece, 0));
    bytes += piece;
    size -= piece;
  }
  return state_->ok;
}

std::optional<Md5Digest> Md5Hasher::Finish() {
  Md5Digest digest{};
  const bool ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(
                                    state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  // The hash object is spent after its digest is taken: a later Update returns false and a second
  // Finish nullopt.
  state_->ok = false;
  if (!ok) return std::nullopt;
  return digest;
}

std::optional<Md5Digest> Md5OfFile(const std::string& path) {
  // Shared as the C library's fopen shares: a file that another program
  // holds without read sharing does not open.
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<Md5Digest> digest;
  // Only disk files are read; a pipe or console, where a read could wait without end, gives
  // nullopt.
  if (GetFileType(file) == FILE_TYPE_DISK) {
    Md5Hasher hasher;
    std::vector<char> buffer(kMd5ReadSize);
    bool ok = true;
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
        ok = false;
        break;
      }
      // Zero bytes from a successful read mark the end of the file. An empty file gets here at
      // once and yields the MD5 of no data.
      if (read == 0) break;
      if (!hasher.Update(buffer.data(), read)) {
        ok = false;
        break;
      }
    }
    if (ok) digest = hasher.Finish();
  }
  CloseHandle(file);
  return digest;
}

}  // namespace zq::platform
