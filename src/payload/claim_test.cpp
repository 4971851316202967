#include "payload/claim.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vesk::payload {
namespace {

TEST(ClaimJSON, OneKeyOrNothing) {
  EXPECT_EQ(base::dump_compact(ClaimJSON("ABCD-EFGH-JKMN").value()),
            R"({"token":"ABCD-EFGH-JKMN"})");
  EXPECT_EQ(base::dump_compact(ClaimJSON("a<b>&\"c").value()),
            R"({"token":"a\u003cb\u003e\u0026\"c"})");
  EXPECT_FALSE(ClaimJSON(""));
}

}  // namespace
}  // namespace vesk::payload
