#include "provision/token_banner.hpp"

#include <string>

#include "base/journal.hpp"
#include "base/quote.hpp"
#include "base/writer.hpp"
#include "provision/banner.hpp"

namespace vesk::provision {

void printTokenBanner(std::string_view token) {
  // A token reloaded from its file is outside text like any other.
  const std::string shown = base::escape_controls(token);
  std::string text = "\n" + boxBorder(kBannerWidth) + "\n";
  for (const std::string_view line :
       {std::string_view("Enter this token in the Vesk"),
        std::string_view("Appstore to bind this device"), std::string_view("to your account:"),
        std::string_view(), std::string_view(shown), std::string_view()}) {
    text += boxLine(line, kBannerWidth) + "\n";
  }
  text += boxBorder(kBannerWidth) + "\n\n";
  constexpr std::string_view kHint = "  Press Alt+R at any time to reset the token and reboot.";
  text += std::string(kHint) + "\n\n";
  // On the screen only: whoever reads the token first can claim the device, and the journal
  // keeps it for anyone allowed to read the logs. The journal gets the hint alone. On the screen
  // the banner is what the person needs for the whole run: it comes again after output that a
  // stalled console could not take.
  base::stdout_private_writer().write(text, base::Keep::heading);
  base::process_journal().send(base::JournalPriority::info, kHint);
}

}  // namespace vesk::provision
