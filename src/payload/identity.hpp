#pragma once

// The collector document: which program collected the facts, and the SHA-256 of its own
// executable so that the backend can tell builds apart.

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "base/libcrypto.hpp"

namespace vesk::payload {

// The collecting program; an empty BinarySHA256 is left out of the document.
struct CollectorIdentity {
  std::string Name;
  std::string Version;
  std::string BinarySHA256;
};

// {"name":…,"version":…,"binary_sha256":…} for `id`.
nlohmann::ordered_json CollectorJSON(const CollectorIdentity& id);

// The SHA-256 of the running executable as 64 lower-case hexadecimal characters, also when its
// file was replaced or deleted since it started.
base::Result<std::string> SelfBinarySHA256();

// The SHA-256 of the file the symbolic link `link` leads to (/proc/self/exe for the running
// executable), opened through the link itself, computed with `crypto` (another one than
// libcrypto.so.3 in tests). Fails with "locate self: …" when the link cannot be read, else with
// "open self "<target>": …" or "hash self "<target>": …", where the target is what the link
// reads, quoted and escaped; when libcrypto cannot serve, "hash self "<target>": SHA-256
// unavailable: <why>".
base::Result<std::string> hashLinkedFile(
    const std::string& link, const base::Result<base::Libcrypto>& crypto = base::libcrypto());

}  // namespace vesk::payload
