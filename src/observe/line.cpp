#include "observe/line.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"

namespace vesk::observe {

std::string truncate(std::string_view s) {
  return base::truncate(s, kTextLimit);
}

void emit(base::Writer& out, const std::vector<std::string>& lines) {
  // Every line may carry snapd's texts (warnings, summaries, logs, errors, the serial): shown
  // with their controls visible, they can neither steer the console nor start a line.
  for (const auto& line : lines) out.write(base::escape_controls(line) + "\n");
}

}  // namespace vesk::observe
