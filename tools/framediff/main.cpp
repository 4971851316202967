// framediff: prints the sum of the absolute differences between two raw images.
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "compare.hpp"
#include "options.hpp"

namespace {

using framediff::Comparison;

// One piece of each file for each of two threads (or, read alone, two larger pieces): large
// enough that a read costs far more than the system call around it, small enough that a
// thread's pieces stay in its core's L2 cache while the kernels sum them. Page-aligned: some
// CPUs copy into an unaligned buffer at a fraction of the speed.
constexpr size_t kScratchBytes = 4 * 128 * 1024;
constexpr size_t kScratchAlignment = 4096;

void report(const char* call, int error) {
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(error));
}

std::optional<uint64_t> file_size(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) {
    report("stat", errno);
    return std::nullopt;
  }
  return static_cast<uint64_t>(info.st_size);
}

// Two threads where this process may run on two CPUs: one copying from the page cache while
// the other sums. On one CPU they would only take turns.
int threads_worth_running() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return CPU_COUNT(&cpus) > 1 ? 2 : 1;
}

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::optional<framediff::Options> options = framediff::parse_options(argc, argv);
  if (!options) return EXIT_FAILURE;

  const std::optional<uint64_t> size = file_size(options->image);
  if (!size) return EXIT_FAILURE;
  const std::optional<uint64_t> reference_size = file_size(options->reference);
  if (!reference_size) return EXIT_FAILURE;
  if (*size != *reference_size) {
    std::fputs("Can't compare, filesizes are not the same!\n", stderr);
    return EXIT_FAILURE;
  }

  const std::unique_ptr<uint8_t, FreeDeleter> scratch(
      static_cast<uint8_t*>(std::aligned_alloc(kScratchAlignment, kScratchBytes)));
  if (!scratch) {
    std::fprintf(stderr, "framediff: out of memory for %zu bytes of read buffers\n", kScratchBytes);
    return EXIT_FAILURE;
  }

  const Comparison comparison =
      options->format == framediff::kRgb565 ? Comparison::rgb565 : Comparison::bytes;
  const auto total = framediff::compare_files(options->image, options->reference, *size, comparison,
                                              {scratch.get(), kScratchBytes},
                                              framediff::kDefaultWindow, threads_worth_running());
  if (!total) {
    if (total.error().call != nullptr) report(total.error().call, total.error().error);
    return EXIT_FAILURE;
  }

  // A total that never reached its reader is no success.
  if (std::printf("%llu\n", static_cast<unsigned long long>(*total)) < 0 ||
      std::fflush(stdout) != 0) {
    report("framediff: cannot write the total", errno);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
