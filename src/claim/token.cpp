#include "claim/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/text.hpp"

namespace vesk::claim {

namespace {

constexpr std::size_t token_bytes = 12;

// Writes all of `data`, resuming after signals and short writes.
bool write_all(int fd, std::string_view data) {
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

// The file that a write to `path` lands in: a symbolic link stays a link to the new content.
std::string write_target(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

// Makes the rename durable. Some file systems cannot sync a directory; the new file is in
// place either way, so a failure here is not reported.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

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
  std::array<std::uint8_t, token_bytes> bytes{};
  if (auto ok = random(bytes); !ok) {
    return base::fail_wrap("token: CSPRNG unavailable: ", ok.error());
  }
  std::string token;
  token.reserve(token_bytes + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 8) token += '-';
    token += tokenAlphabet[bytes[i] % tokenAlphabet.size()];
  }
  return token;
}

base::Result<std::string> load(const std::string& path) {
  std::string content;
  VESK_TRY_ASSIGN(content, base::read_file(path));
  return std::string(base::trim_space(content));
}

base::Status persist(const std::string& path, std::string_view token) {
  const std::string target = write_target(path);
  const std::filesystem::path target_path(target);
  std::string dir = target_path.parent_path().string();
  if (dir.empty()) dir = ".";

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tmp = dir + "/." + target_path.filename().string() + ".XXXXXX";
  // mkstemp creates the file with mode 0600, subject to the umask, as a new token file is.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("open", path, errno));

  auto fail_with = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(base::os_error(op, path, err));
  };
  if (existed) {
    // Only root may give the file away; a token file we cannot hand back stays ours. The owner
    // goes first because a change of owner clears set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] const int given_away = ::fchown(fd, old.st_uid, old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail_with("chmod");
  }
  std::string content(token);
  content += '\n';
  if (!write_all(fd, content)) return fail_with("write");
  if (::fsync(fd) != 0) return fail_with("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::os_error("close", path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::os_error("rename", path, err));
  }
  sync_directory(dir);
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
