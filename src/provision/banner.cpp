#include "provision/banner.hpp"

#include <chrono>

#include "base/fd_writer.hpp"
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

namespace {

// The console device, opened once per process, or nullptr when it cannot be. It may not drain
// (output suspended, a serial line without a cable): what it has not taken then waits there,
// the descriptor stays open for the rest of the run, and the flow goes on.
base::Writer* consoleWriter() {
  static base::Writer* const writer = []() -> base::Writer* {
    base::UniqueFd fd = base::open_terminal_for_writing("/dev/console", base::Blocking::no);
    return fd ? new base::FdWriter(fd.release()) : nullptr;
  }();
  return writer;
}

}  // namespace

void printStartBanner(std::string_view flow) {
  const std::string banner =
      "\n" + boxBorder(kBannerWidth) + "\n" + boxLine("Vesk  Provisioning", kBannerWidth) + "\n" +
      boxLine("Flow: " + std::string(flow) + "   v" + std::string(kVersion), kBannerWidth) + "\n" +
      boxBorder(kBannerWidth) + "\n\n";
  if (base::Writer* console = consoleWriter()) console->write(banner);

  const std::string started =
      base::format_rfc3339(base::Time::from_utc(std::chrono::system_clock::now()));
  base::stdout_writer().write(
      resultLine("START", {{"flow", flow}, {"version", kVersion}, {"started", started}}));
}

}  // namespace vesk::provision
