/*
 * Collects writes in one string under a mutex; readers get copies, so later writes cannot change
 * what they hold.
 */
#include "base/testing/buffer_writer.hpp"

namespace vesk::base::testing {

void BufferWriter::write(std::string_view text) {
  const std::lock_guard lock(mu_);
  text_ += text;
}

std::string BufferWriter::text() const {
  const std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> BufferWriter::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, end - start));
    // "a\n\nb" gives "a", "" and "b"; a line end that closes the text adds no empty entry.
    start = end + 1;
  }
  return out;
}

void BufferWriter::clear() {
  const std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace vesk::base::testing
