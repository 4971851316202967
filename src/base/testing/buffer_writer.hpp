#pragma once

// A writer that keeps in memory what the code under test writes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.hpp"

namespace vesk::base::testing {

// Keeps everything in memory; safe for concurrent use.
class BufferWriter final : public Writer {
 public:
  using Writer::write;
  void write(std::string_view text) override;

  // Everything written so far.
  std::string text() const;
  // The text split at each "\n", without the line ends; a last line without one is included.
  std::vector<std::string> lines() const;
  // Forgets what was written.
  void clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vesk::base::testing
