#pragma once

// The records read from snapd's state queries. Every field is read from snapd's JSON; a member
// that is missing or null leaves its field empty (empty text, false, empty list, zero time).

#include <string>
#include <vector>

#include "base/time.hpp"

namespace vesk::api {

// The empty member initialisers below let g++ 12 accept designated initialisers that leave
// members out (-Wmissing-field-initializers).
// NOLINTBEGIN(readability-redundant-member-init)

// The result of "/v2/system-info".
struct SystemInfo {
  std::string Series{};
  std::string Version{};
  bool OnClassic = false;
  bool Managed = false;
  std::string BuildID{};
  std::string SystemMode{};
  std::string Confinement{};
};

// One task of a change, as snapd reports it.
struct Task {
  std::string ID{};
  std::string Kind{};
  std::string Summary{};
  std::string Status{};
  std::vector<std::string> Log{};
  base::Time SpawnTime{};
  base::Time ReadyTime{};
};

// One change, with its tasks when snapd sends them.
struct Change {
  std::string ID{};
  std::string Kind{};
  std::string Summary{};
  std::string Status{};
  bool Ready = false;
  std::string Err{};
  base::Time SpawnTime{};
  base::Time ReadyTime{};
  std::vector<Task> Tasks{};
};

// One warning that snapd has raised.
struct Warning {
  std::string Message{};
  base::Time FirstAdded{};
  base::Time LastAdded{};
};

// NOLINTEND(readability-redundant-member-init)

}  // namespace vesk::api
