#pragma once

// The command-line flags of one flow. Each flag is accepted with one or two leading dashes and
// takes its value after "=" or as the next argument (a boolean only after "="). Parsing stops at
// the first argument that is not a flag; "--" ends the flags and is consumed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/writer.hpp"

namespace vesk::provision {

class FlagSet {
 public:
  // `name` heads the usage text ("Usage of <name>:").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag whose value lands in `*target`, which starts out as `default_value`.
  void addString(std::string name, std::string* target, const std::string& defaultValue,
                 std::string help);
  void addBool(std::string name, bool* target, bool defaultValue, std::string help);
  void addDuration(std::string name, base::Nanos* target, base::Nanos defaultValue,
                   std::string help);

  enum class Outcome : std::uint8_t { parsed, help_requested, failed };

  // Parses `args`. On a help flag writes the usage to `err`; on an error writes the error line
  // and the usage to `err`. Returns the arguments after the flags through `rest`, if given.
  Outcome parse(std::span<const std::string> args, base::Writer& err,
                std::vector<std::string>* rest = nullptr);

  // The usage text: a heading, then each flag sorted by name with its kind, help and default.
  std::string usage() const;

 private:
  using Target = std::variant<std::string*, bool*, base::Nanos*>;
  struct Flag {
    std::string name;
    Target target;
    std::string defaultText;  // as shown in the usage; empty for a zero default
    std::string help;
  };

  const Flag* find(std::string_view name) const;
  // Sets `flag` from `value`; returns an error message, or empty text when the value was taken.
  std::string set(const Flag& flag, std::string_view value) const;

  std::string name_;
  std::vector<Flag> flags_;
};

// Parses the flags of a flow the way every flow does: a help flag ends the process with
// status 0, an error with status 2 (both after writing to standard error).
void ParseFlagsOrExit(FlagSet& flags, std::span<const std::string> args);

}  // namespace vesk::provision
