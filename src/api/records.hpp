#pragma once

// The records of snapd's API: what its queries answer (the state records, the serial assertion,
// ErrNoSerial while there is none) and the registration payload handed to it. Every field of a
// state record is read from snapd's JSON; a member that is missing or null leaves its field empty
// (empty text, false, empty list, zero time).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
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

// "snapd: no serial assertion yet": the device has not been registered yet. Recognise it with
// base::is(), also through wrappings.
extern const base::Error ErrNoSerial;

// A serial assertion: its text as received and its parsed header block.
struct SerialAssertion {
  std::string Raw{};
  std::map<std::string, std::string> Headers{};

  // The "serial" header, or empty text.
  std::string Serial() const;
  // The "brand-id" header, or empty text.
  std::string BrandID() const;
  // The "model" header, or empty text.
  std::string Model() const;
};

// The registration payload: five members, each left out of its document when empty. Claim,
// Hardware, Software and Collector are JSON documents, embedded as they are.
struct RegistrationPayload {
  std::optional<nlohmann::ordered_json> Claim{};
  std::optional<nlohmann::ordered_json> Hardware{};
  std::optional<nlohmann::ordered_json> Software{};
  std::optional<nlohmann::ordered_json> Collector{};
  std::string CollectedAt{};  // RFC 3339 text
};

// NOLINTEND(readability-redundant-member-init)

}  // namespace vesk::api
