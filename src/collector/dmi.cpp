/*
 * Fills each DMI string from a sysfs file of its own, so an unreadable attribute leaves just that
 * field empty.
 */
#include "collector/steps.hpp"

namespace vesk::collector {

DMIFacts collectDMI(const std::string& root) {
  DMIFacts facts;
  facts.BoardSerial = readDMI(root, "board_serial");
  facts.BoardVendor = readDMI(root, "board_vendor");
  facts.BoardName = readDMI(root, "board_name");
  facts.ProductSerial = readDMI(root, "product_serial");
  facts.ProductName = readDMI(root, "product_name");
  return facts;
}

// `name` is a bare file name; the directory already ends in a slash.
std::string readDMI(const std::string& root, std::string_view name) {
  return readTrimmed(rooted(root, "/sys/class/dmi/id/").append(name));
}

}  // namespace vesk::collector
