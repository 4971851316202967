#include "base/libcrypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace vesk::base {
namespace {

constexpr const char* kNeeds = "; this program needs libcrypto (OpenSSL) 3.0.0 or later";

// Every function of the table is libcrypto's own: together they give the SHA-256 of "abc".
TEST(Libcrypto, LoadsOnceWithEveryFunction) {
  const Result<Libcrypto>& crypto = libcrypto();
  ASSERT_TRUE(crypto) << crypto.error().message();
  EXPECT_EQ(&libcrypto(), &crypto);
  EXPECT_TRUE(load_libcrypto());

  EVP_MD_CTX* ctx = crypto->md_ctx_new();
  ASSERT_NE(ctx, nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EXPECT_EQ(crypto->digest_init_ex(ctx, crypto->sha256(), nullptr), 1);
  EXPECT_EQ(crypto->digest_update(ctx, "abc", 3), 1);
  EXPECT_EQ(crypto->digest_final_ex(ctx, md.data(), &len), 1);
  crypto->md_ctx_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A library that cannot serve says why, naming itself and the version needed.
TEST(Libcrypto, LibraryThatCannotServe) {
  const auto missing = open_libcrypto("libvesk-no-such-library.so.3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      std::string("libvesk-no-such-library.so.3: cannot load it: libvesk-no-such-library.so.3: "
                  "cannot open shared object file: No such file or directory") +
          kNeeds);
  // libc is no libcrypto: it loads but has not even OpenSSL_version_num.
  const auto other = open_libcrypto("libc.so.6");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            std::string("libc.so.6: no function OpenSSL_version_num") + kNeeds);
}

}  // namespace
}  // namespace vesk::base
