#pragma once

// Test support: a fake snapd whose state follows a script, one state per observation, and a
// recorder that tells which lines each observation of a run printed.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/testing/fake_snapd.hpp"
#include "base/testing/buffer_writer.hpp"
#include "observe/line.hpp"
#include "observe/observer.hpp"

namespace vesk::observe::testing {

using api::testing::FakeAnswer;

// What snapd reports during one observation.
struct SnapdState {
  // The system-info answer when snapd is not to be reached; none for a sync answer.
  std::optional<FakeAnswer> down;
  bool seeded = false;
  // The seeding query's answer when it is to fail.
  std::optional<FakeAnswer> seedingFailure;
  // The serial header of the assertion snapd holds; none for 404. An empty text sends an
  // assertion without a serial header.
  std::optional<std::string> serial;
  // The serial query's answer when it is to fail otherwise than with 404.
  std::optional<FakeAnswer> serialFailure;
  // The result of the warnings query, the last of an observation.
  std::string warnings = "[]";
  // How long the warnings query waits before it answers.
  base::Nanos warningsDelay{0};
};

inline SnapdState unreachable(const std::string& message = "snapd is down") {
  SnapdState s;
  s.down = api::testing::errorAnswer(503, message);
  return s;
}
inline SnapdState seeding() {
  return {};
}
inline SnapdState seeded() {
  SnapdState s;
  s.seeded = true;
  return s;
}
inline SnapdState registered(std::string serial, bool isSeeded = true) {
  SnapdState s;
  s.seeded = isSeeded;
  s.serial = std::move(serial);
  return s;
}

// The text of a serial assertion with this serial header (none when empty).
inline std::string serialAssertion(const std::string& serial) {
  std::string text = "type: serial\nauthority-id: brand\nbrand-id: brand\nmodel: kiosk\n";
  if (!serial.empty()) text += "serial: " + serial + "\n";
  return text + "timestamp: 2024-05-01T10:00:00Z\n\nAXNpZw==\n";
}

// A fake snapd playing a script: observation i (counting system-info queries from 0) sees
// state min(i, last) of the script. The script may be replaced at any time; the count goes on.
class ScriptedSnapd {
 public:
  explicit ScriptedSnapd(std::vector<SnapdState> script = {seeded()}) : script_(std::move(script)) {
    fake.on("GET", "/v2/system-info", [this](const auto&) {
      const std::lock_guard lock(mu_);
      current_ = script_[std::min(observations_++, script_.size() - 1)];
      if (current_.down) return *current_.down;
      return api::testing::syncAnswer(R"({"series":"16","version":"2.61","on-classic":false})");
    });
    fake.on("GET", "/v2/debug?aspect=seeding", [this](const auto&) {
      const SnapdState s = current();
      if (s.seedingFailure) return *s.seedingFailure;
      return api::testing::syncAnswer(s.seeded ? R"({"seeded":true})" : R"({"seeded":false})");
    });
    fake.on("GET", "/v2/model/serial", [this](const auto&) {
      const SnapdState s = current();
      if (s.serialFailure) return *s.serialFailure;
      if (!s.serial) return api::testing::errorAnswer(404, "no serial assertion yet");
      return api::testing::textAnswer(200, serialAssertion(*s.serial),
                                      "application/x.ubuntu.assertion");
    });
    fake.on("GET", "/v2/warnings", [this](const auto&) {
      const SnapdState s = current();
      FakeAnswer answer = api::testing::syncAnswer(s.warnings);
      answer.delay = s.warningsDelay;
      return answer;
    });
  }

  void play(std::vector<SnapdState> script) {
    const std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

  std::shared_ptr<api::Client> client(std::vector<api::ClientOption> options = {}) const {
    options.insert(options.begin(), api::WithSocketPath(fake.socketPath()));
    return api::NewClient(options);
  }

  std::size_t observations() const {
    const std::lock_guard lock(mu_);
    return observations_;
  }

 private:
  SnapdState current() const {
    const std::lock_guard lock(mu_);
    return current_;
  }

  mutable std::mutex mu_;
  std::vector<SnapdState> script_;
  std::size_t observations_ = 0;
  SnapdState current_;

 public:
  // Declared last so that it is destroyed first: its threads use the script.
  api::testing::FakeSnapd fake;
};

// One observation of a recorded run: its snapshot and the lines it printed.
struct Observation {
  Snapshot snapshot;
  std::vector<std::string> lines;
};

// The observations of one run and what it returned.
struct Trace {
  std::vector<Observation> observations;
  RunResult result;
};

// Runs `observer` (printing to `out`) until `stop` holds for an observation, given the
// observations so far, the newest last.
inline Trace traceRun(Observer& observer, const base::testing::BufferWriter& out,
                      const std::function<bool(const std::vector<Observation>&)>& stop,
                      const base::Context& ctx = base::Context::background()) {
  Trace trace;
  std::size_t printed = out.lines().size();
  trace.result = observer.RunUntil(ctx, [&](Snapshot s) {
    const std::vector<std::string> all = out.lines();
    trace.observations.push_back(
        {std::move(s), {all.begin() + static_cast<std::ptrdiff_t>(printed), all.end()}});
    printed = all.size();
    return stop(trace.observations);
  });
  return trace;
}

// Stops a run at its `n`th observation.
inline std::function<bool(const std::vector<Observation>&)> after(std::size_t n) {
  return [n](const std::vector<Observation>& seen) { return seen.size() >= n; };
}

// `lines` with a leading "[T] " replaced by the stamp of `s`.
inline std::vector<std::string> stamped(const Snapshot& s, std::vector<std::string> lines) {
  for (auto& line : lines) {
    if (line.starts_with("[T] ")) line = base::stamped(s.Time.wall, line.substr(4));
  }
  return lines;
}

}  // namespace vesk::observe::testing
