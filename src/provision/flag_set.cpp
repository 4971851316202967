/*
 * Turns an argument list into values written straight through the pointers given at registration.
 * Each add call stores the default in its target and records the name, the pointer and the default
 * as text. parse then walks the arguments, looks each name up with find and hands the text to set,
 * which picks the conversion from the pointer type held in the variant. Conversion errors travel
 * back as text, and parse writes them together with the usage. The targets must outlive parsing,
 * and values taken before a failing argument stay set.
 */
#include "provision/flag_set.hpp"

#include <algorithm>

#include "base/duration.hpp"
#include "base/process_exit.hpp"
#include "base/quote.hpp"

namespace vesk::provision {

namespace {

bool isBool(const auto& target) {
  return std::holds_alternative<bool*>(target);
}

}  // namespace

void FlagSet::addString(std::string name, std::string* target, const std::string& defaultValue,
                        std::string help) {
  *target = defaultValue;
  // An empty default gives an empty text, which makes usage() leave out the "(default ...)" part.
  const std::string shown = defaultValue.empty() ? "" : base::quote(defaultValue);
  flags_.push_back({std::move(name), target, shown, std::move(help)});
}

void FlagSet::addBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  flags_.push_back({std::move(name), target, defaultValue ? "true" : "", std::move(help)});
}

void FlagSet::addDuration(std::string name, base::Nanos* target, base::Nanos defaultValue,
                          std::string help) {
  *target = defaultValue;
  const std::string shown =
      defaultValue == base::Nanos::zero() ? "" : base::format_duration(defaultValue);
  flags_.push_back({std::move(name), target, shown, std::move(help)});
}

// Returns the first flag registered under the name, so a later duplicate shows up in the usage but
// is never set. The pointer leads into flags_ and is good only until another flag is added.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

std::string FlagSet::set(const Flag& flag, std::string_view value) const {
  if (auto* text = std::get_if<std::string*>(&flag.target)) {
    **text = value;
    return "";
  }
  if (auto* boolean = std::get_if<bool*>(&flag.target)) {
    // Just these spellings count: "yes" or "tRUE" is an error, not false.
    static constexpr std::string_view truths[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view falsities[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(truths, value) != std::end(truths)) {
      **boolean = true;
    } else if (std::ranges::find(falsities, value) != std::end(falsities)) {
      **boolean = false;
    } else {
      return "invalid boolean value " + base::quote(value) + " for -" + flag.name + ": parse error";
    }
    return "";
  }
  // With string and bool handled above, a duration is the one alternative left, so the get_if
  // below cannot yield null.
  auto parsed = base::parse_duration(value);
  if (!parsed) {
    return "invalid value " + base::quote(value) + " for flag -" + flag.name + ": parse error";
  }
  **std::get_if<base::Nanos*>(&flag.target) = *parsed;
  return "";
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args, base::Writer& err,
                                std::vector<std::string>* rest) {
  auto fail = [&](const std::string& message) {
    err.write(message + "\n" + usage());
    return Outcome::failed;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and words are not flags
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    // At most two dashes have been taken off, so "---a" still starts with a dash here and "-=a"
    // has no name before its "=".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    // The first "=" splits: "-a=b=c" gives the name "a" and the value "b=c". "-a=" gives a value
    // that is present but empty, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Tested only after the lookup failed, so a registered flag called "h" or "help" takes
      // precedence.
      if (name == "h" || name == "help") {
        err.write(usage());
        return Outcome::help_requested;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value && isBool(flag->target)) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-token-file -reset-token" stores
      // "-reset-token" as the path.
      value = args[++i];
    }
    if (const std::string message = set(*flag, *value); !message.empty()) return fail(message);
  }
  // Here i is the index of the first argument not consumed; when it equals the size, rest becomes
  // empty. After help or a failure rest keeps its old content.
  if (rest != nullptr) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::parsed;
}

std::string FlagSet::usage() const {
  // Pointers are sorted instead of the flags, which leaves flags_ in registration order.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::ranges::sort(sorted, {}, &Flag::name);

  std::string text = "Usage of " + name_ + ":\n";
  for (const Flag* flag : sorted) {
    text += "  -" + flag->name;
    if (std::holds_alternative<std::string*>(flag->target)) text += " string";
    if (std::holds_alternative<base::Nanos*>(flag->target)) text += " duration";
    text += "\n    \t" + flag->help;
    if (!flag->defaultText.empty()) text += " (default " + flag->defaultText + ")";
    text += "\n";
  }
  return text;
}

void ParseFlagsOrExit(FlagSet& flags, std::span<const std::string> args) {
  switch (flags.parse(args, base::stderr_writer())) {
    case FlagSet::Outcome::parsed:
      return;
    case FlagSet::Outcome::help_requested:
      base::exit_process(0);
    case FlagSet::Outcome::failed:
      base::exit_process(2);
  }
}

}  // namespace vesk::provision
