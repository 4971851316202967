#pragma once

// The collector document: which program collected the facts, and the SHA-256 of its own
// executable so that the backend can tell builds apart.

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"

namespace vesk::payload {

// The collecting program; an empty BinarySHA256 is left out of the document.
struct CollectorIdentity {
  std::string Name;
  std::string Version;
  std::string BinarySHA256;
};

// {"name":…,"version":…,"binary_sha256":…} for `id`.
nlohmann::ordered_json CollectorJSON(const CollectorIdentity& id);

// The SHA-256 of the running executable as 64 lower-case hexadecimal characters.
base::Result<std::string> SelfBinarySHA256();

// The SHA-256 of the executable at `path`; fails with "open self "<path>": …" or
// "hash self "<path>": …", the path quoted and escaped.
base::Result<std::string> hashExecutable(const std::string& path);

}  // namespace vesk::payload
