#include <dirent.h>

#include <algorithm>

#include "collector/fact_file.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

// Names in `dir` that start with `prefix`, in ascending order (the glob "<prefix>*").
std::vector<std::string> entriesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  // readdir is safe on a stream that no other thread uses.
  while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

SecureBootFacts collectSecureBoot(const std::string& root) {
  SecureBootFacts facts;
  const std::string efivars = rooted(root, "/sys/firmware/efi/efivars/");
  if (!pathExists(efivars)) return facts;
  facts.Available = true;
  const auto matches = entriesWithPrefix(efivars, "SecureBoot-");
  if (matches.empty()) return facts;
  // The variable holds 4 bytes of attributes, then its value.
  auto content = readFact(efivars + matches.front());
  facts.Enabled = content && content->size() >= 5 && content->back() == 1;
  return facts;
}

}  // namespace vesk::collector
