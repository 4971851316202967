#pragma once

// libcrypto (libcrypto.so.3), loaded while the program runs rather than linked, for its message
// digests: a run that never computes one (a registered device's boot) never maps libcrypto,
// whose mere loading costs more memory than the rest of that run. Its functions are called
// through the table below, never by their own names: the program does not link libcrypto, so a
// direct call fails to link.

// The functions' types and signatures only: nothing of libcrypto is defined or linked by this.
#include <openssl/evp.h>

#include <string>

#include "base/error.hpp"

namespace vesk::base {

// The libcrypto functions the program calls, each named after libcrypto's without its "EVP_"
// prefix, in lower case.
struct Libcrypto {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex = nullptr;
};

// libcrypto.so.3's functions, loaded by the first call of libcrypto() or load_libcrypto and kept
// for the process, or why it cannot serve; checked once, at that load (see open_libcrypto).
const Result<Libcrypto>& libcrypto();

// Loads libcrypto now, if nothing has yet, and tells whether it can serve (libcrypto()'s error).
Status load_libcrypto();

// The library `soname` loaded now and checked to serve as libcrypto: it loads, is at least
// OpenSSL 3.0.0 and has every function of the table. The error names the library, what is wrong
// and the version needed ("libcrypto.so.3: cannot load it: …; this program needs libcrypto
// (OpenSSL) 3.0.0 or later"). libcrypto() is this of libcrypto.so.3, once.
Result<Libcrypto> open_libcrypto(const std::string& soname);

}  // namespace vesk::base
