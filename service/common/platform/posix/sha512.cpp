/*
 * Computes a SHA-512 digest piece by piece with OpenSSL's EVP interface. A started object owns one
 * digest context, takes input in as many pieces as the caller likes, and gives up the context when
 * the digest is taken. A null state_ marks an object that is finished or moved from, and further
 * use of it returns an error. Failed OpenSSL calls are reported with the call's name and the
 * library's own text.
 */
#include "common/platform/sha512.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace qc::platform {
namespace {

// OpenSSL's own text of the oldest error on this thread's queue, which is emptied for the next
// call.
Error OpenSslError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  std::string text = "sha-512: " + std::string(call);
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

Error Finished() { return Error("sha-512: the digest is already finished"); }

}  // namespace

struct Sha512::State {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so a State whose context could not be allocated is destroyed the
  // same way.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha512::Sha512(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha512::Sha512(Sha512&& other) noexcept = default;
Sha512& Sha512::operator=(Sha512&& other) noexcept = default;
Sha512::~Sha512() = default;

Result<Sha512> Sha512::Start() {
  auto state = std::make_unique<State>();
  state->ctx = EVP_MD_CTX_new();
  if (state->ctx == nullptr) return Fail(OpenSslError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(state->ctx, EVP_sha512(), nullptr) != 1) return Fail(OpenSslError("EVP_DigestInit_ex"));
  return Sha512(std::move(state));
}

Status Sha512::Update(std::string_view bytes) {
  if (!state_) return Fail(Finished());
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) return Fail(OpenSslError("EVP_DigestUpdate"));
  return {};
}

Result<Sha512Digest> Sha512::Finish() {
  if (!state_) return Fail(Finished());
  // The local owner frees the context on every return below, and the emptied state_ makes later
  // calls fail with Finished().
  const auto state = std::move(state_);  // one Finish only, whatever it returns
  Sha512Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state->ctx, digest.data(), &size) != 1) return Fail(OpenSslError("EVP_DigestFinal_ex"));
  if (size != digest.size()) return Fail("sha-512: EVP_DigestFinal_ex gave " + std::to_string(size) + " bytes");
  return digest;
}

}  // namespace qc::platform
