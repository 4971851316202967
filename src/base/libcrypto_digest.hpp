#pragma once

// libcrypto (libcrypto.so.3), whose digest functions the program calls: loaded by the first call
// of one of them (libcrypto_digest.cpp) or by load_libcrypto, never at the program's start.

#include "base/error.hpp"

namespace vesk::base {

// Loads libcrypto now, if no digest has yet, and checks that it can serve: it loads, is at least
// OpenSSL 3.0.0 and has every function the program calls. The error names the library, what is
// wrong and the version needed ("libcrypto.so.3: cannot load it: …; this program needs
// libcrypto (OpenSSL) 3.0.0 or later").
Status load_libcrypto();

}  // namespace vesk::base
