// libcrypto's message digest functions, defined here in libcrypto's place: the first call of any
// of them loads libcrypto.so.3, and each forwards to libcrypto's own function. The program links
// these instead of libcrypto, so that a run that never computes a digest (a registered device's
// boot) never maps libcrypto, whose mere loading costs more memory than the rest of that run.
//
// Only the functions the program calls are here; calling another one of libcrypto's fails to
// link, and it is added here. When libcrypto cannot be loaded or cannot serve (load_libcrypto
// says why), they fail as libcrypto fails out of memory: EVP_MD_CTX_new and EVP_sha256 return
// null and the digest steps 0.

#include "base/libcrypto_digest.hpp"

#include <openssl/crypto.h>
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

// The oldest libcrypto the program is built for, numbered as OpenSSL_version_num numbers
// versions (0xMNN00PP0 from 3.0 on): OpenSSL 3.0.0, whose ABI the soname libcrypto.so.3 names
// and whose headers the program is compiled with. The package's Depends names the same version.
constexpr unsigned long kCryptoMinimum = 0x30000000UL;
constexpr const char* kCryptoName = "libcrypto.so.3";

// "3.0.0", from an OpenSSL_version_num: major, minor and patch from 3.0 on (0xMNN00PP0), major,
// minor and fix before (0xMNNFFPPS, "1.1.1" of 1.1.1w).
std::string crypto_version_text(unsigned long version_num) {
  const unsigned long major = (version_num >> 28U) & 0xfU;
  const unsigned long last =
      major >= 3 ? (version_num >> 4U) & 0xffU : (version_num >> 12U) & 0xffU;
  return std::to_string(major) + "." + std::to_string((version_num >> 20U) & 0xffU) + "." +
         std::to_string(last);
}

// The functions from libcrypto.so.3, once it is found to be at least kCryptoMinimum, or why it
// cannot give them (naming the library, what is wrong and the version needed).
Result<Digests> load_digests() {
  const std::string needs = "; this program needs libcrypto (OpenSSL) " +
                            crypto_version_text(kCryptoMinimum) + " or later";
  const auto with_need = [&](const Error& err) { return fail(err.message() + needs); };
  auto library = SharedLibrary::open(kCryptoName);
  if (!library) return with_need(library.error());
  auto version_num = library->function<decltype(&::OpenSSL_version_num)>("OpenSSL_version_num");
  if (!version_num) return with_need(version_num.error());
  if (const unsigned long version = (*version_num)(); version < kCryptoMinimum) {
    return fail(std::string(kCryptoName) + ": version " + crypto_version_text(version) +
                " is older than " + crypto_version_text(kCryptoMinimum) +
                ", which this program needs");
  }
  Digests digests;
#define VESK_DIGEST_LOOKUP(name)                                                \
  auto found_##name = library->function<decltype(&::EVP_##name)>("EVP_" #name); \
  if (!found_##name) return with_need(found_##name.error());                    \
  digests.name = *found_##name;
  VESK_DIGEST_FUNCTIONS(VESK_DIGEST_LOOKUP)
#undef VESK_DIGEST_LOOKUP
  return digests;
}

#undef VESK_DIGEST_FUNCTIONS

// Loaded once per process, never unloaded.
const Result<Digests>& loaded_digests() {
  static const Result<Digests> loaded = load_digests();
  return loaded;
}

// The functions, or none when libcrypto cannot give them.
const Digests& libcrypto() {
  static const Digests none;
  const Result<Digests>& loaded = loaded_digests();
  return loaded ? *loaded : none;
}

}  // namespace

Status load_libcrypto() {
  const Result<Digests>& loaded = loaded_digests();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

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
