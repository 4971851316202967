/*
 * Gathers the TPM facts from device nodes and sysfs, and tells whether firmware declares a TPM
 * that has no device node. collectTPM looks for a node first and reads sysfs only when there is
 * one, then has classifyTPM judge the modalias and the device link. declaredTPMPending gives up as
 * soon as a node exists, then tries the ACPI tables and last walks the device tree.
 */
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/text.hpp"
#include "collector/collect.hpp"
#include "collector/steps.hpp"

namespace vesk::collector {

namespace {

bool containsOptee(std::string_view text) {
  return base::ascii_lower(text).find("optee") != std::string::npos;
}

// A device tree has a few hundred nodes, a TPM's sits a few levels down (under its bus).
constexpr int kMaxTreeDepth = 8;
constexpr std::size_t kMaxTreeNodes = 4096;
// Longest property read (a compatible list or a status).
constexpr std::size_t kMaxPropertyBytes = 4096;

// Whether the device-tree node at `dir` is a TPM that is not disabled.
bool isTPMNode(const std::filesystem::path& dir) {
  bool tpm = base::ascii_lower(dir.filename().string()).starts_with("tpm");
  if (!tpm) {
    auto compatible = base::read_regular_file((dir / "compatible").string(), kMaxPropertyBytes);
    tpm = compatible && base::ascii_lower(*compatible).find("tpm") != std::string::npos;
  }
  if (!tpm) return false;
  auto status = base::read_regular_file((dir / "status").string(), kMaxPropertyBytes);
  // A node without a readable status counts as enabled.
  if (!status) return true;
  // The length of 2 keeps the NUL in the set of bytes to trim; without it the view would end
  // before that NUL and trim nothing.
  const std::string_view value = base::trim_right(*status, std::string_view("\0\n", 2));
  return value == "okay" || value == "ok";
}

// Whether a TPM node is in the device tree at `dir`, looking at most `budget` more nodes.
bool treeDeclaresTPM(const std::filesystem::path& dir, int depth, std::size_t& budget) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    // Every entry costs one, properties included, and the budget is shared by all levels, so it
    // bounds the whole walk and not one directory.
    if (budget == 0) return false;
    --budget;
    // is_directory follows links, so links are ruled out separately; one that points upwards would
    // otherwise be walked again.
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    if (isTPMNode(it->path())) return true;
    // The top is depth 0, so nodes are checked down to nine levels below it.
    if (depth < kMaxTreeDepth && treeDeclaresTPM(it->path(), depth + 1, budget)) return true;
  }
  return false;
}

}  // namespace

TPMFacts collectTPM(const std::string& root) {
  TPMFacts facts;
  for (const char* node : {"/dev/tpmrm0", "/dev/tpm0"}) {
    if (pathExists(rooted(root, node))) {
      facts.DevicePath = node;
      break;
    }
  }
  if (facts.DevicePath.empty()) return facts;
  facts.Present = true;
  const std::string dir = rooted(root, "/sys/class/tpm/tpm0/");
  facts.Version = readTrimmed(dir + "tpm_version_major");
  facts.Modalias = readTrimmed(dir + "device/modalias");
  facts.Type = classifyTPM(facts.Modalias, dir);
  return facts;
}

bool declaredTPMPending(const std::string& root) {
  if (pathExists(rooted(root, "/dev/tpmrm0")) || pathExists(rooted(root, "/dev/tpm0")))
    return false;
  for (const char* table : {"/sys/firmware/acpi/tables/TPM2", "/sys/firmware/acpi/tables/TCPA"}) {
    if (pathExists(rooted(root, table))) return true;
  }
  std::size_t budget = kMaxTreeNodes;
  return treeDeclaresTPM(rooted(root, "/proc/device-tree"), 0, budget);
}

std::string classifyTPM(std::string_view modalias, const std::string& dir) {
  if (containsOptee(modalias)) return "optee";
  const std::string link = dir + "device";
  std::string target(4096, '\0');
  // readlink adds no NUL, so only the first n bytes are looked at; on failure the modalias alone
  // decides.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n > 0 && containsOptee(std::string_view(target.data(), static_cast<std::size_t>(n)))) {
    return "optee";
  }
  for (const std::string_view prefix : kKnownHWPrefixes) {
    // The case must match here: "ACPI:IFX0102:" ends up as "firmware".
    if (modalias.starts_with(prefix)) return "hardware";
  }
  return "firmware";
}

}  // namespace vesk::collector
