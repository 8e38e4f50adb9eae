#pragma once
// SHA-512 over a stream of bytes, for checking a downloaded installer against the digest its
// manifest gives: the file is fed in blocks as it is read or copied, never held whole.
// OpenSSL's libcrypto on POSIX, the system's BCrypt on Windows.
//
// Errors read "sha-512: <reason>".
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/base/error.h"

namespace qc::platform {

// The block size readers should feed. Hashing a cached 1 GiB file ran at the same rate from
// 64 KiB to 4 MiB blocks (the hash itself is the cost); 1 MiB keeps the reads and writes of a
// copy that hashes on the way few, for a buffer that is still small.
inline constexpr std::size_t HashBlockSize = std::size_t{1} << 20;

using Sha512Digest = std::array<unsigned char, 64>;

// One digest in progress. Finish ends it: afterwards, and on a moved-from object, Update and
// Finish fail.
class Sha512 {
 public:
  static Result<Sha512> Start();

  Sha512(Sha512&& other) noexcept;
  Sha512& operator=(Sha512&& other) noexcept;
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  ~Sha512();

  Status Update(std::string_view bytes);
  Result<Sha512Digest> Finish();

 private:
  struct State;  // the library's context, defined by each implementation
  explicit Sha512(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qc::platform
