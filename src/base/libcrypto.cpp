#include "base/libcrypto.hpp"

#include <openssl/crypto.h>

#include "base/shared_library.hpp"

namespace vesk::base {

namespace {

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

}  // namespace

Result<Libcrypto> open_libcrypto(const std::string& soname) {
  const std::string needs = "; this program needs libcrypto (OpenSSL) " +
                            crypto_version_text(kCryptoMinimum) + " or later";
  const auto with_need = [&](const Error& err) { return fail(err.message() + needs); };
  auto library = SharedLibrary::open(soname);
  if (!library) return with_need(library.error());
  auto version_num = library->function<decltype(&::OpenSSL_version_num)>("OpenSSL_version_num");
  if (!version_num) return with_need(version_num.error());
  if (const unsigned long version = (*version_num)(); version < kCryptoMinimum) {
    return fail(soname + ": version " + crypto_version_text(version) + " is older than " +
                crypto_version_text(kCryptoMinimum) + ", which this program needs");
  }
  Libcrypto crypto;
#define VESK_CRYPTO_LOOKUP(member, name)                                       \
  auto found_##member = library->function<decltype(Libcrypto::member)>(#name); \
  if (!found_##member) return with_need(found_##member.error());               \
  crypto.member = *found_##member;
  VESK_CRYPTO_LOOKUP(md_ctx_new, EVP_MD_CTX_new)
  VESK_CRYPTO_LOOKUP(md_ctx_free, EVP_MD_CTX_free)
  VESK_CRYPTO_LOOKUP(sha256, EVP_sha256)
  VESK_CRYPTO_LOOKUP(digest_init_ex, EVP_DigestInit_ex)
  VESK_CRYPTO_LOOKUP(digest_update, EVP_DigestUpdate)
  VESK_CRYPTO_LOOKUP(digest_final_ex, EVP_DigestFinal_ex)
#undef VESK_CRYPTO_LOOKUP
  return crypto;
}

const Result<Libcrypto>& libcrypto() {
  // Loaded once per process, never unloaded.
  static const Result<Libcrypto> loaded = open_libcrypto(kCryptoName);
  return loaded;
}

Status load_libcrypto() {
  const Result<Libcrypto>& loaded = libcrypto();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

}  // namespace vesk::base
