/*
 * Lists the physical network interfaces that have a usable address. The class directory is read
 * into a sorted list, then each name is filtered by its device entry and its MAC. Failing to list
 * the directory fails the whole step, while an interface whose address cannot be read is just left
 * out.
 */
#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "base/file.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

// The names in `dir` in ascending byte order, without "." and "..".
base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(base::os_error("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // clearing it before the call tells the two apart.
    errno = 0;
    // readdir is safe on a stream that no other thread uses.
    const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe)
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(base::os_error("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::vector<NetworkInterface>> collectNetwork(const std::string& root) {
  const std::string dir = rooted(root, "/sys/class/net/");
  const std::vector<std::string> names = VESK_TRY(listNames(dir));
  std::vector<NetworkInterface> interfaces;
  for (const auto& name : names) {
    if (name == "lo" || !isPhysicalInterface(root, name)) continue;
    std::string mac = readTrimmed(dir + name + "/address");
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    interfaces.push_back({name, std::move(mac)});
  }
  return interfaces;
}

bool isPhysicalInterface(const std::string& root, const std::string& name) {
  return pathExists(rooted(root, "/sys/class/net/") + name + "/device");
}

}  // namespace vesk::collector
