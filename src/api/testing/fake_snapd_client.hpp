#pragma once

// A test fixture for the client's requests: a FakeSnapd and a client on its socket.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "api/client.hpp"
#include "api/testing/fake_snapd.hpp"
#include "base/context.hpp"

namespace vesk::api::testing {

// A FakeSnapd, a client that asks it with a time limit of 300 ms, and a context that never ends.
class FakeSnapdClient : public ::testing::Test {
 protected:
  FakeSnapd snapd_;
  std::shared_ptr<Client> client_ =
      NewClient({WithSocketPath(snapd_.socketPath()), WithTimeout(std::chrono::milliseconds(300))});
  base::Context ctx_ = base::Context::background();
};

}  // namespace vesk::api::testing
