/*
 * Turns snapd's answers into records in two stages: envelope parses the body and sets its "result"
 * member aside as raw JSON, and the caller then passes that JSON to the decoder for its query. A
 * decoder checks the outer shape first, then fills a fresh record member by member. VESK_TRY
 * leaves at the first failure, so a caller gets a finished record or an error. Nothing is kept
 * between calls.
 */
#include "api/decode.hpp"

#include "base/json.hpp"

namespace vesk::api::decode {

namespace {

using base::Status;
using nlohmann::json;

Status readTask(const json& obj, Task& t) {
  VESK_TRY(base::read_string(obj, "id", t.ID));
  VESK_TRY(base::read_string(obj, "kind", t.Kind));
  VESK_TRY(base::read_string(obj, "summary", t.Summary));
  VESK_TRY(base::read_string(obj, "status", t.Status));
  VESK_TRY(base::read_string_list(obj, "log", t.Log));
  VESK_TRY(base::read_time(obj, "spawn-time", t.SpawnTime));
  VESK_TRY(base::read_time(obj, "ready-time", t.ReadyTime));
  return {};
}

// Serves a single change as well as the elements of a list. It fills c in place and stops at the
// first failure, after which change and listOf discard the partly filled record.
Status readChange(const json& obj, Change& c) {
  VESK_TRY(base::read_string(obj, "id", c.ID));
  VESK_TRY(base::read_string(obj, "kind", c.Kind));
  VESK_TRY(base::read_string(obj, "summary", c.Summary));
  VESK_TRY(base::read_string(obj, "status", c.Status));
  VESK_TRY(base::read_bool(obj, "ready", c.Ready));
  VESK_TRY(base::read_string(obj, "err", c.Err));
  VESK_TRY(base::read_time(obj, "spawn-time", c.SpawnTime));
  VESK_TRY(base::read_time(obj, "ready-time", c.ReadyTime));
  // A task that cannot be read fails its change, and through listOf the whole list of changes.
  VESK_TRY(base::read_object_list<Task>(obj, "tasks", "api.Task", c.Tasks, readTask));
  return {};
}

Status readWarning(const json& obj, Warning& w) {
  VESK_TRY(base::read_string(obj, "message", w.Message));
  VESK_TRY(base::read_time(obj, "first-added", w.FirstAdded));
  VESK_TRY(base::read_time(obj, "last-added", w.LastAdded));
  return {};
}

// A list result: null gives an empty list, anything but a list of objects (or nulls) fails.
template <typename T, typename ReadItem>
base::Result<std::vector<T>> listOf(const json& result, std::string_view typeName,
                                    ReadItem readItem) {
  std::vector<T> out;
  if (result.is_null()) return out;
  if (!result.is_array()) {
    return base::fail("json: cannot unmarshal " + std::string(base::json_kind(result)) +
                      " into value of type []" + std::string(typeName));
  }
  out.reserve(result.size());
  for (const json& element : result) {
    // The element is added before it is checked, so a null one still counts: [null, {"id":"7"}]
    // gives two records, the first with empty fields. On failure the local list is dropped with
    // it.
    T& item = out.emplace_back();
    VESK_TRY(base::check_object(element, typeName));
    VESK_TRY(readItem(element, item));
  }
  return out;
}

}  // namespace

base::Result<snapdEnvelope> envelope(std::string_view body) {
  json value = VESK_TRY(base::parse_first_json_value(body));
  VESK_TRY(base::check_object(value, "api.snapdEnvelope"));
  snapdEnvelope env;
  VESK_TRY(base::read_string(value, "type", env.Type));
  // Although no decision rests on this number, a value of the wrong kind here still fails the
  // envelope.
  VESK_TRY(base::read_int64(value, "status-code", env.StatusCode));
  if (value.is_object()) {
    // Moving out of the local document avoids copying a large result. A JSON null becomes an
    // optional that holds null, which decodeResult passes to the decoder; a missing member leaves
    // the optional empty, which it reports as an error.
    if (auto it = value.find("result"); it != value.end()) env.Result = std::move(*it);
  }
  return env;
}

std::string errorMessage(const snapdEnvelope& env) {
  std::string message;
  // A failed read is swallowed here, because the caller is already wording a failure and falls
  // back to the status: a result of 7 or ["m"] gives empty text.
  if (!env.Result.has_value() || !base::read_string(env.Result.value(), "message", message)) {
    return {};
  }
  return message;
}

base::Result<std::string> storeURL(const json& result) {
  VESK_TRY(base::check_object(result, "api.appstoreURLResp"));
  std::string url;
  VESK_TRY(base::read_string(result, "url", url));
  return url;
}

base::Result<SystemInfo> systemInfo(const json& result) {
  VESK_TRY(base::check_object(result, "api.SystemInfo"));
  SystemInfo info;
  VESK_TRY(base::read_string(result, "series", info.Series));
  VESK_TRY(base::read_string(result, "version", info.Version));
  VESK_TRY(base::read_bool(result, "on-classic", info.OnClassic));
  VESK_TRY(base::read_bool(result, "managed", info.Managed));
  VESK_TRY(base::read_string(result, "build-id", info.BuildID));
  VESK_TRY(base::read_string(result, "system-mode", info.SystemMode));
  VESK_TRY(base::read_string(result, "confinement", info.Confinement));
  return info;
}

base::Result<bool> seeded(const json& result) {
  VESK_TRY(base::check_object(result, "api.seedingResp"));
  // Stays false when the member is missing or null, so such an answer reads as not seeded.
  bool value = false;
  VESK_TRY(base::read_bool(result, "seeded", value));
  return value;
}

base::Result<std::vector<Change>> changes(const json& result) {
  return listOf<Change>(result, "api.Change", readChange);
}

base::Result<Change> change(const json& result) {
  // A null result passes the check above and comes out as a change with empty fields.
  VESK_TRY(base::check_object(result, "api.Change"));
  Change c;
  VESK_TRY(readChange(result, c));
  return c;
}

base::Result<std::vector<Warning>> warnings(const json& result) {
  return listOf<Warning>(result, "api.Warning", readWarning);
}

}  // namespace vesk::api::decode
