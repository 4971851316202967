#pragma once

// JSON helpers over nlohmann/json: compact output with HTML-safe escaping, whole-document and
// first-value parsing that report errors as values, and strict member readers for decoding
// records.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vesk::base {

// Compact text of `value` (no white space, keys in the value's own order), with <, > and & in
// texts written as \u003c, \u003e and \u0026 and the line and paragraph separators U+2028 and
// U+2029 as \u2028 and \u2029; invalid UTF-8 in texts is replaced by U+FFFD. Never fails.
std::string dump_compact(const nlohmann::ordered_json& value);
// As above; keys of a plain json object come out sorted.
std::string dump_compact(const nlohmann::json& value);

// Bounds of the documents that the parsers below accept; a document beyond one fails. They lie
// far beyond the documents the program reads, which nest a handful of levels, hold a few
// thousand values and no text of more than a few KiB, and keep what a parse holds (the text,
// the longest token, the document built) within a small device's memory.
inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::size_t kMaxJsonTextBytes = std::size_t{1} << 20U;  // one string or key
// What a built document may cost, counted as kJsonValueCost for each value plus the bytes of
// its strings and keys (a generous estimate of the memory it takes).
inline constexpr std::size_t kMaxJsonBuiltBytes = std::size_t{8} << 20U;
inline constexpr std::size_t kJsonValueCost = 64;

// Parses `text` as one whole JSON document (white space around it allowed, nothing else).
Result<nlohmann::json> parse_json(std::string_view text);

// Parses one JSON value from the start of `text` and ignores whatever follows it. Fails with
// "EOF" when `text` holds only white space, "unexpected EOF" when the value is cut off, and the
// parser's message for anything else.
Result<nlohmann::json> parse_first_json_value(std::string_view text);

// The name of a JSON value's kind in decode errors: string, number, bool, array, object, null.
std::string_view json_kind(const nlohmann::json& value);

// Succeeds when `value` is an object or null (null decodes as an empty record); otherwise fails
// with `json: cannot unmarshal <kind> into value of type <type_name>`.
Status check_object(const nlohmann::json& value, std::string_view type_name);

// The member `key` of `obj`, or nullptr when `obj` is not an object, has no such member, or the
// member is null.
const nlohmann::json* find_member(const nlohmann::json& obj, std::string_view key);

// The decode error `json: cannot unmarshal <kind of value> into field "<key>" of type <type_name>`.
Error field_type_error(const nlohmann::json& value, std::string_view key,
                       std::string_view type_name);

// The strict member readers below share these rules: a missing member or JSON null leaves `out`
// as it was, a member of another JSON kind fails with field_type_error, unknown members are
// simply not read.

// Reads a text member.
Status read_string(const nlohmann::json& obj, std::string_view key, std::string& out);
// Reads a boolean member.
Status read_bool(const nlohmann::json& obj, std::string_view key, bool& out);
// Reads an integer member; numbers written with a fraction or an exponent, or out of the int64
// range, fail.
Status read_int64(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
// Reads a list of texts; null elements become empty texts, elements of another kind fail.
Status read_string_list(const nlohmann::json& obj, std::string_view key,
                        std::vector<std::string>& out);
// Reads an RFC 3339 text member (with or without fraction), keeping its offset. Any other kind,
// or text that is not RFC 3339, fails.
Status read_time(const nlohmann::json& obj, std::string_view key, Time& out);

// Reads an object member by calling `read_fields(const nlohmann::json&) -> Status` on it; a
// member of another kind fails naming `type_name`.
template <typename ReadFields>
Status read_object(const nlohmann::json& obj, std::string_view key, std::string_view type_name,
                   ReadFields&& read_fields) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_object()) return std::unexpected(field_type_error(*member, key, type_name));
  return std::forward<ReadFields>(read_fields)(*member);
}

// Reads a list of objects, decoding each element into a fresh T with
// `read_item(const nlohmann::json&, T&) -> Status`; null elements give a default T, elements
// of another kind fail naming `type_name`. On failure `out` is left as it was.
template <typename T, typename ReadItem>
Status read_object_list(const nlohmann::json& obj, std::string_view key, std::string_view type_name,
                        std::vector<T>& out, ReadItem&& read_item) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_array()) return std::unexpected(field_type_error(*member, key, type_name));
  std::vector<T> items;
  items.reserve(member->size());
  for (const nlohmann::json& element : *member) {
    T& item = items.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) return std::unexpected(field_type_error(element, key, type_name));
    VESK_TRY(read_item(element, item));
  }
  out = std::move(items);
  return {};
}

}  // namespace vesk::base
