#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string_view>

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

// The device-tree compatible strings of TPMs, lower-cased, as the kernel's TPM drivers match
// them (drivers/char/tpm in the kernel tree, each driver's of_device_id table; tpm_ibmvtpm.c's
// vio_device_id table for the POWER virtual TPM). Besides these, every binding of the Trusted
// Computing Group ("tcg,", the TPM interfaces: tcg,tpm-tis-mmio in tpm_tis.c, tcg,tpm_tis-spi in
// tpm_tis_spi_main.c, tcg,tpm-tis-i2c in tpm_tis_i2c.c) is a TPM.
constexpr std::string_view kTCGPrefix = "tcg,";
constexpr std::string_view kTPMCompatibles[] = {
    "atmel,at97sc3204t",             // tpm_i2c_atmel.c
    "google,cr50",                   // tpm_tis_i2c_cr50.c, tpm_tis_spi_main.c
    "ibm,vtpm",                      // tpm_ibmvtpm.c
    "ibm,vtpm20",                    // tpm_ibmvtpm.c
    "infineon,slb9635tt",            // tpm_i2c_infineon.c
    "infineon,slb9645tt",            // tpm_i2c_infineon.c
    "infineon,slb9670",              // tpm_tis_spi_main.c
    "infineon,slb9673",              // tpm_tis_i2c.c
    "infineon,tpm_i2c_infineon",     // tpm_i2c_infineon.c
    "microsoft,ftpm",                // tpm_ftpm_tee.c
    "nuvoton,npct501",               // tpm_i2c_nuvoton.c
    "nuvoton,npct601",               // tpm_i2c_nuvoton.c
    "nuvoton,npct75x",               // tpm_tis_i2c.c
    "socionext,synquacer-tpm-mmio",  // tpm_tis_synquacer.c
    "st,st33htpm-spi",               // tpm_tis_spi_main.c
    "st,st33zp24-i2c",               // st33zp24/i2c.c
    "st,st33zp24-spi",               // st33zp24/spi.c
    "winbond,wpct301",               // tpm_i2c_nuvoton.c
};

// Whether one compatible string names a TPM binding; the kernel compares them without case.
bool isTPMCompatible(std::string_view entry) {
  const std::string lower = base::ascii_lower(entry);
  if (lower.starts_with(kTCGPrefix)) return true;
  return std::ranges::find(kTPMCompatibles, std::string_view(lower)) != std::end(kTPMCompatibles);
}

// Whether the node at `dir` is in use: without a status, or with "okay" (or the older "ok").
// The kernel makes no device of any other node, nor of anything below it.
bool isAvailable(const std::filesystem::path& dir) {
  auto status = base::read_regular_file((dir / "status").string(), kMaxPropertyBytes);
  if (!status) return true;
  const std::string_view value = base::trim_right(*status, std::string_view("\0\n", 2));
  return value == "okay" || value == "ok";
}

// Whether the available device-tree node at `dir` is a TPM: one of its compatible strings
// names a TPM binding. A name or a compatible string that merely holds "tpm" (st,stpmic1, a
// power-management chip) says nothing.
bool isTPMNode(const std::filesystem::path& dir) {
  auto compatible = base::read_regular_file((dir / "compatible").string(), kMaxPropertyBytes);
  if (!compatible) return false;
  return std::ranges::any_of(splitCompatible(*compatible), isTPMCompatible);
}

// Whether a TPM node is in the device tree at `dir`, looking at most `budget` more nodes.
bool treeDeclaresTPM(const std::filesystem::path& dir, int depth, std::size_t& budget) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (budget == 0) return false;
    --budget;
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    if (!isAvailable(it->path())) continue;
    if (isTPMNode(it->path())) return true;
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
