#include "claim/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace vesk::claim {

namespace {

constexpr std::size_t kTokenBytes = 12;

// Writes all of `data`, resuming after signals and short writes.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A token file is one short line; more than this is not a token file.
constexpr std::size_t kMaxTokenFileSize = 4096;

// Links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The suffix mkostemp puts in place of "XXXXXX".
constexpr std::size_t kTemporarySuffixSize = 6;

// Whether `name` is one of the temporaries that writes of the file `target_name` create:
// ".<target_name>." and mkostemp's six letters or digits.
bool isTemporaryOf(std::string_view name, std::string_view targetName) {
  if (name.size() != targetName.size() + 2 + kTemporarySuffixSize) return false;
  if (name[0] != '.' || name.substr(1, targetName.size()) != targetName) return false;
  if (name[targetName.size() + 1] != '.') return false;
  const std::string_view suffix = name.substr(targetName.size() + 2);
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes what an earlier write cut short (a power cut, SIGKILL) left in `dir`: regular files
// named as our temporaries of `target_name`. Links are never followed, and they and anything
// else are left alone; unlink(2) removes a name, so a swap after the look harms no target.
void removeStaleTemporaries(const std::string& dir, std::string_view targetName) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    if (!isTemporaryOf(entry.filename().string(), targetName)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(entry.c_str());
  }
}

}  // namespace

// A relative link is read from the directory of the link, which the kernel resolves as it
// resolves any path, so the chain is joined as text and never normalised.
base::Result<std::filesystem::path> writeTarget(const std::string& path) {
  std::filesystem::path current(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return std::unexpected(base::os_error("readlink", current.string(), ec.value()));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(base::os_error("open", path, ELOOP));
}

base::Status checkTokenFile(const std::string& target, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::not_regular_error(target, st.st_mode));
  if (st.st_size > static_cast<off_t>(kMaxTokenFileSize)) {
    return base::fail(target + " is a regular file of " + std::to_string(st.st_size) +
                      " bytes, too large for a token file (at most " +
                      std::to_string(kMaxTokenFileSize) + ")");
  }
  return {};
}

base::Status systemRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("getrandom: " + std::error_code(errno, std::generic_category()).message());
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> Generate(const RandomSource& random) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (auto ok = random(bytes); !ok) {
    return base::fail_wrap("token: CSPRNG unavailable: ", ok.error());
  }
  std::string token;
  token.reserve(kTokenBytes + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 8) token += '-';
    token += kTokenAlphabet[bytes[i] % kTokenAlphabet.size()];
  }
  return token;
}

base::Result<std::string> load(const std::string& path) {
  const std::string content = VESK_TRY(base::read_regular_file(path, kMaxTokenFileSize));
  return std::string(base::trim_space(content));
}

namespace {

// Writes `token` and a line feed to a new temporary beside the token file `target` and makes it
// durable; the temporary carries the mode and owner of the file it replaces (`old`, when there
// was one). Returns the temporary's path; on failure nothing of it is left. Errors name `path`.
base::Result<std::string> writeTemporary(const std::string& path, const std::string& dir,
                                         const std::string& name, std::string_view token,
                                         const struct stat* old) {
  std::string tmp = dir + "/." + name + ".XXXXXX";
  // mkstemp creates the file with mode 0600, subject to the umask, as a new token file is.
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(base::os_error("open", path, errno));

  auto fail_with = [&](std::string_view op) {
    const int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(base::os_error(op, path, err));
  };
  if (old != nullptr) {
    // Only root may give the file away; a token file we cannot hand back stays ours. The owner
    // goes first because a change of owner clears set-id bits.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      [[maybe_unused]] const int given_away = ::fchown(fd.get(), old->st_uid, old->st_gid);
    }
    if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return fail_with("chmod");
  }
  std::string content(token);
  content += '\n';
  if (!writeAll(fd.get(), content)) return fail_with("write");
  if (::fsync(fd.get()) != 0) return fail_with("sync");
  if (!fd.close()) return fail_with("close");
  return tmp;
}

}  // namespace

base::Status persist(const std::string& path, std::string_view token) {
  const std::filesystem::path target = VESK_TRY(writeTarget(path));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(base::os_error("open", path, EISDIR));
  }
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed) VESK_TRY(checkTokenFile(target.string(), old));

  removeStaleTemporaries(dir, name);
  const std::string tmp =
      VESK_TRY(writeTemporary(path, dir, name, token, existed ? &old : nullptr));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::os_error("rename", path, err));
  }
  base::sync_directory(dir);
  return {};
}

base::Status discard(const std::string& path,
                     const std::function<void(const std::string& dir)>& syncDirectory) {
  const std::filesystem::path target = VESK_TRY(writeTarget(path));
  // The end of the links is no link (or nothing at all), so lstat sees what unlink removes.
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::os_error("remove", target.string(), errno));
  }
  VESK_TRY(checkTokenFile(target.string(), st));
  if (::unlink(target.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(base::os_error("remove", target.string(), errno));
  }
  const std::string dir = target.parent_path().string();
  syncDirectory(dir.empty() ? "." : dir);
  return {};
}

LoadedToken LoadOrGenerate(const std::string& path, Reset reset, const RandomSource& random) {
  if (reset == Reset::no) {
    // An unreadable or empty file counts as no token at all.
    if (auto stored = load(path); stored && !stored->empty()) return {std::move(*stored), {}};
  }
  auto token = Generate(random);
  if (!token) return {{}, token.error()};
  if (auto ok = persist(path, *token); !ok) {
    return {std::move(*token),
            base::Error::wrap("token: failed to persist to " + path + ": ", ok.error())};
  }
  return {std::move(*token), {}};
}

}  // namespace vesk::claim
