#include "provision/banner.hpp"

#include <unistd.h>

#include <chrono>

#include "base/time.hpp"
#include "base/writer.hpp"
#include "provision/result_line.hpp"
#include "provision/version.hpp"

namespace vesk::provision {

std::string boxBorder(std::size_t width) {
  return "+" + std::string(width, '-') + "+";
}

std::string boxLine(std::string_view text, std::size_t width) {
  text = text.substr(0, width);
  const std::size_t pad = width - text.size();
  const std::size_t left = pad / 2;
  return "|" + std::string(left, ' ') + std::string(text) + std::string(pad - left, ' ') + "|";
}

void printStartBanner(std::string_view flow) {
  const std::string banner =
      "\n" + boxBorder(bannerWidth) + "\n" + boxLine("Vesk  Provisioning", bannerWidth) + "\n" +
      boxLine("Flow: " + std::string(flow) + "   v" + std::string(version), bannerWidth) + "\n" +
      boxBorder(bannerWidth) + "\n\n";
  const int console = base::open_terminal_for_writing("/dev/console");
  if (console >= 0) {
    base::FdWriter(console).write(banner);
    ::close(console);
  }

  const std::string started =
      base::format_rfc3339(base::Time::from_utc(std::chrono::system_clock::now()));
  base::stdout_writer().write(
      resultLine("START", {{"flow", flow}, {"version", version}, {"started", started}}));
}

}  // namespace vesk::provision
