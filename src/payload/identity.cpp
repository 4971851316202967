/*
 * Builds the collector's JSON document and computes the SHA-256 of a file reached through a
 * symbolic link. hashLinkedFile reads the link's target for its messages, opens the file and hands
 * the descriptor to digestFd, which streams it through libcrypto and returns hexadecimal text.
 * CollectorJSON computes no hash itself; it takes the one in its argument.
 */
#include "payload/identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/file.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"

namespace vesk::payload {

namespace {

// Writes the high half of each byte first: 0xaf becomes "af", and a 32-byte digest 64 characters.
std::string hex(const unsigned char* data, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{len} * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

// Streams the open file `fd` (opened from `path`) through SHA-256 with `crypto`.
base::Result<std::string> digestFd(const base::Libcrypto& crypto, int fd, const std::string& path) {
  // Owns the context with the library's own free function, so every return below releases it.
  const std::unique_ptr<EVP_MD_CTX, decltype(crypto.md_ctx_free)> ctx(crypto.md_ctx_new(),
                                                                      crypto.md_ctx_free);
  if (!ctx || crypto.digest_init_ex(ctx.get(), crypto.sha256(), nullptr) != 1) {
    return base::fail("hash self " + base::quote(path) + ": SHA-256 unavailable");
  }
  // One 64 KiB buffer serves files of any size; a short read is fine, as only the n bytes it gave
  // are hashed.
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::fail_wrap("hash self " + base::quote(path) + ": ",
                             base::os_error("read", path, errno));
    }
    // End of file. An empty file gets here on the first pass and yields the digest of no bytes.
    if (n == 0) break;
    if (crypto.digest_update(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return base::fail("hash self " + base::quote(path) + ": SHA-256 update failed");
    }
  }
  // Sized for the largest digest; `len` receives the length actually written, 32 for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  if (crypto.digest_final_ex(ctx.get(), md.data(), &len) != 1) {
    return base::fail("hash self " + base::quote(path) + ": SHA-256 final failed");
  }
  return hex(md.data(), len);
}

}  // namespace

nlohmann::ordered_json CollectorJSON(const CollectorIdentity& id) {
  // An ordered_json keeps insertion order, so the hash, added last, follows name and version.
  nlohmann::ordered_json doc = {{"name", id.Name}, {"version", id.Version}};
  if (!id.BinarySHA256.empty()) doc["binary_sha256"] = id.BinarySHA256;
  return doc;
}

base::Result<std::string> hashLinkedFile(const std::string& link,
                                         const base::Result<base::Libcrypto>& crypto) {
  std::string path(PATH_MAX, '\0');
  // readlink adds no terminator and returns the length, to which the buffer is cut below. The
  // target serves only for error messages.
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n < 0) return base::fail_wrap("locate self: ", base::os_error("readlink", link, errno));
  path.resize(static_cast<std::size_t>(n));
  // Opened through the link, not by the path it names: a link of /proc leads to the file itself,
  // also after a new file took its name (an upgrade) or the name went away.
  const base::UniqueFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return base::fail_wrap("open self " + base::quote(path) + ": ",
                           base::os_error("open", path, errno));
  }
  // Checked after the open, so a file that cannot be opened is reported as such even when
  // libcrypto is missing too.
  if (!crypto) {
    return base::fail_wrap("hash self " + base::quote(path) + ": SHA-256 unavailable: ",
                           crypto.error());
  }
  return digestFd(*crypto, fd.get(), path);
}

base::Result<std::string> SelfBinarySHA256() {
  return hashLinkedFile("/proc/self/exe");
}

}  // namespace vesk::payload
