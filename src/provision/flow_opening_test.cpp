/*
 * Checks the ways awaitDeclaredTPM can end: at once, when the device node appears, at the limit,
 * or with the context. Each case builds a small file tree under a temporary root and passes that
 * root to the wait, with a buffer for its warning. Elapsed time and the buffer's text together
 * tell which ending took place.
 */
#include "provision/flow_opening.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.hpp"
#include "base/testing/buffer_writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/writer.hpp"

namespace vesk::provision {
namespace {

using namespace std::chrono_literals;

class AwaitDeclaredTPM : public ::testing::Test {
 protected:
  void touch(const std::string& path, const std::string& content = "\n") const {
    // `path` starts with "/" and is joined as text: the path operator "/" would drop the root
    // before an absolute path and so reach the real system's files.
    std::filesystem::create_directories(std::filesystem::path(root_.path() + path).parent_path());
    std::ofstream(root_.path() + path) << content;
  }
  TPMWaitOptions options(base::Nanos limit) {
    return {.root = root_.path(), .limit = limit, .interval = 10ms, .out = &out_};
  }
  // Seconds that awaitDeclaredTPM took.
  double timed(const base::Context& ctx, const TPMWaitOptions& opts) {
    const auto start = std::chrono::steady_clock::now();
    awaitDeclaredTPM(ctx, opts);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  base::testing::TempDir root_{"vesk-tpm-wait"};
  base::testing::BufferWriter out_;
};

TEST_F(AwaitDeclaredTPM, ReturnsAtOnceWithoutADeclaredTPM) {
  touch("/proc/device-tree/compatible");
  EXPECT_LT(timed(base::Context::background(), options(30s)), 1.0);
  EXPECT_EQ(out_.text(), "");
}

TEST_F(AwaitDeclaredTPM, WaitsForTheDriverToBindTheDeclaredTPM) {
  touch("/proc/device-tree/tpm_tis@c000000/compatible", "tcg,tpm-tis-mmio");
  // Timed from before the driver starts its 300 ms: the wait cannot end sooner.
  const auto start = std::chrono::steady_clock::now();
  std::thread driver([this] {
    std::this_thread::sleep_for(300ms);
    touch("/dev/tpmrm0");
  });
  awaitDeclaredTPM(base::Context::background(), options(30s));
  // Taken before the join, so that only the wait is measured.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  driver.join();
  EXPECT_GE(took.count(), 0.3);
  EXPECT_LT(took.count(), 5.0);
  EXPECT_EQ(out_.text(), "");
}

TEST_F(AwaitDeclaredTPM, GivesUpWithAWarningAfterTheLimit) {
  // No device node is made in this case, so the wait lasts until the limit.
  touch("/sys/firmware/acpi/tables/TPM2");
  const double took = timed(base::Context::background(), options(200ms));
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(out_.text(),
            "warning: TPM: the firmware declares one, but no driver bound it within 200ms\n");
}

TEST_F(AwaitDeclaredTPM, EndsWithTheContext) {
  touch("/sys/firmware/acpi/tables/TPM2");
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  // A return within 5 s cannot come from the 30 s limit, and the empty buffer confirms that
  // cancelling gives no warning.
  const double took = timed(ctx, options(30s));
  // The thread uses `cancel` by reference, so it must end before this scope does.
  stopper.join();
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace vesk::provision
