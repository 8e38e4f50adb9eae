#include "common/platform/sha512.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace qc::platform {
namespace {

// BCrypt returns NTSTATUS values, which FormatMessage does not know without ntdll's message
// table; the code is what a reader can look up.
Error BcryptError(std::string_view call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Error("sha-512: " + std::string(call) + ": status " + code);
}

Error Finished() { return Error("sha-512: the digest is already finished"); }

}  // namespace

struct Sha512::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha512::Sha512(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha512::Sha512(Sha512&& other) noexcept = default;
Sha512& Sha512::operator=(Sha512&& other) noexcept = default;
Sha512::~Sha512() = default;

Result<Sha512> Sha512::Start() {
  auto state = std::make_unique<State>();
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->algorithm = nullptr;
    return Fail(BcryptError("BCryptOpenAlgorithmProvider", status));
  }
  // No buffer given: the system keeps the hash object itself.
  status = ::BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->hash = nullptr;
    return Fail(BcryptError("BCryptCreateHash", status));
  }
  return Sha512(std::move(state));
}

Status Sha512::Update(std::string_view bytes) {
  if (!state_) return Fail(Finished());
  // BCryptHashData takes a ULONG count.
  constexpr std::size_t kMaxCall = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kMaxCall);
    // The input is only read; the API's pointer is not const.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    const NTSTATUS status = ::BCryptHashData(state_->hash, data, static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(status)) return Fail(BcryptError("BCryptHashData", status));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<Sha512Digest> Sha512::Finish() {
  if (!state_) return Fail(Finished());
  const auto state = std::move(state_);  // one Finish only, whatever it returns
  Sha512Digest digest{};
  const NTSTATUS status = ::BCryptFinishHash(state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return Fail(BcryptError("BCryptFinishHash", status));
  return digest;
}

}  // namespace qc::platform
