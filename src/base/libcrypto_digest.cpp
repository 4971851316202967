// libcrypto's message digest functions, defined here in libcrypto's place: the first call of any
// of them loads libcrypto.so.3, and each forwards to libcrypto's own function. The program links
// these instead of libcrypto, so that a run that never computes a digest (a registered device's
// boot) never maps libcrypto, whose mere loading costs more memory than the rest of that run.
//
// Only the functions the program calls are here; calling another one of libcrypto's fails to
// link, and it is added here. When libcrypto cannot be loaded, they fail as libcrypto fails out
// of memory: EVP_MD_CTX_new and EVP_sha256 return null and the digest steps 0.

#include <openssl/evp.h>

#include "base/shared_library.hpp"

namespace vesk::base {

namespace {

// The functions, each named without its "EVP_" prefix.
#define VESK_DIGEST_FUNCTIONS(X) \
  X(MD_CTX_new) X(MD_CTX_free) X(sha256) X(DigestInit_ex) X(DigestUpdate) X(DigestFinal_ex)

struct Digests {
  // NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name
#define VESK_DIGEST_POINTER(name) decltype(&::EVP_##name) name = nullptr;
  VESK_DIGEST_FUNCTIONS(VESK_DIGEST_POINTER)
#undef VESK_DIGEST_POINTER
};

// The functions from libcrypto.so.3; none when it or one of them cannot be loaded.
Digests load_digests() {
  auto library = SharedLibrary::open("libcrypto.so.3");
  if (!library) return {};
  Digests digests;
#define VESK_DIGEST_LOOKUP(name)                                                \
  auto found_##name = library->function<decltype(&::EVP_##name)>("EVP_" #name); \
  if (!found_##name) return {};                                                 \
  digests.name = *found_##name;
  VESK_DIGEST_FUNCTIONS(VESK_DIGEST_LOOKUP)
#undef VESK_DIGEST_LOOKUP
  return digests;
}

#undef VESK_DIGEST_FUNCTIONS

// Loaded once per process, never unloaded.
const Digests& libcrypto() {
  static const Digests loaded = load_digests();
  return loaded;
}

}  // namespace

}  // namespace vesk::base

using vesk::base::libcrypto;

EVP_MD_CTX* EVP_MD_CTX_new() {
  const auto f = libcrypto().MD_CTX_new;
  return f != nullptr ? f() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  const auto f = libcrypto().MD_CTX_free;
  if (f != nullptr) f(ctx);
}

const EVP_MD* EVP_sha256() {
  const auto f = libcrypto().sha256;
  return f != nullptr ? f() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  const auto f = libcrypto().DigestInit_ex;
  return f != nullptr ? f(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  const auto f = libcrypto().DigestUpdate;
  return f != nullptr ? f(ctx, d, cnt) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  const auto f = libcrypto().DigestFinal_ex;
  return f != nullptr ? f(ctx, md, s) : 0;
}
