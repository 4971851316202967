#pragma once

// The claiming token: a short code a person types into the Appstore to bind the device to an
// account. It is kept in a file so that the same token survives reboots until registration.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::claim {

// The characters of a token, in the order a random byte indexes them (byte mod 31): digits
// 2-9, then A-Z without I, L and O, so that nothing can be misread.
inline constexpr std::string_view kTokenAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

// Fills the whole buffer with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// The kernel's CSPRNG through getrandom(2).
base::Status systemRandom(std::span<std::uint8_t> out);

// A new token "XXXX-XXXX-XXXX"; fails with "token: CSPRNG unavailable: …".
base::Result<std::string> Generate(const RandomSource& random = systemRandom);

// Whether LoadOrGenerate ignores the stored token.
enum class Reset : std::uint8_t { no, yes };

// The token to use, and an error that may come along with it: a new token that could not be
// stored is returned together with the storage error.
struct LoadedToken {
  std::string token;
  std::optional<base::Error> error;
};

// The token stored at `path` (unless `reset`), else a new one written there.
LoadedToken LoadOrGenerate(const std::string& path, Reset reset,
                           const RandomSource& random = systemRandom);

// The stored token: the file's content without white space at both ends (may be empty). Only a
// regular file of a few KiB is read; a FIFO or a device at `path` is not even opened.
base::Result<std::string> load(const std::string& path);

// Stores `token` and a line feed at `path` so that a crash leaves the old or the new content,
// never a partial file; an existing file keeps its permissions and owner, a new one gets 0600.
// A symbolic link stays a link and the write lands in its target, created if missing. Anything
// at the end of the links that is no token file (see `checkTokenFile`) is left as it is, and
// the write fails. Temporaries that an interrupted write left beside the file are removed.
base::Status persist(const std::string& path, std::string_view token);

// Removes the token file at `path` so that the next start makes a new token: through symbolic
// links the file they lead to goes, and the links stay, as `persist` keeps them. Anything there
// that is no token file is left alone, and the removal fails saying what it is. Nothing at the
// path counts as removed. After a removal, `sync_directory` is called with the directory that
// held the file, to make the removal durable.
base::Status discard(const std::string& path,
                     const std::function<void(const std::string& dir)>& syncDirectory);

// Where a write to, or the removal of, the token file `path` lands: the path itself, or the end
// of the chain of symbolic links it starts, which need not exist yet (a write through a dangling
// link creates its target).
base::Result<std::filesystem::path> writeTarget(const std::string& path);

// Whether `st`, the status of the file at `target` (the end of its links), is that of a file the
// token may replace or remove: a regular file no longer than a token file is read. A device, a
// FIFO or a directory there is someone else's (/dev/null given as the path must stay /dev/null),
// and so is a larger file (a data file named by mistake). Fails with the error that says what is
// there.
base::Status checkTokenFile(const std::string& target, const struct stat& st);

}  // namespace vesk::claim
