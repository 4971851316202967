#include <gtest/gtest.h>

#include "collector/steps.hpp"
#include "collector/testing/fixture_tree.hpp"

namespace vesk::collector {
namespace {

using testing::FixtureTree;

TEST(CollectDMI, ReadsTheFiveAttributesTrimmed) {
  const FixtureTree tree;
  tree.file("/sys/class/dmi/id/board_serial", "BS-1\n");
  tree.file("/sys/class/dmi/id/board_vendor", "  Acme & Co \n");
  tree.file("/sys/class/dmi/id/board_name", "Board\n");
  tree.file("/sys/class/dmi/id/product_name", "Product\n");
  tree.dir("/sys/class/dmi/id/product_serial");  // unreadable
  EXPECT_EQ(collectDMI(tree.root()), (DMIFacts{"BS-1", "Acme & Co", "Board", "", "Product"}));
}

}  // namespace
}  // namespace vesk::collector
