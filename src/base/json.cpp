#include "base/json.hpp"

#include <limits>
#include <vector>

namespace vesk::base {

namespace {

using nlohmann::json;

constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// Appends one byte of a JSON text's content, escaping the characters that HTML and JavaScript
// treat specially. Returns how many bytes of `rest` (which starts at that byte) it consumed.
std::size_t append_string_byte(std::string& out, std::string_view rest) {
  switch (rest[0]) {
    case '<':
      out += "\\u003c";
      return 1;
    case '>':
      out += "\\u003e";
      return 1;
    case '&':
      out += "\\u0026";
      return 1;
    default:
      break;
  }
  if (rest.starts_with(kLineSeparator)) {
    out += "\\u2028";
    return kLineSeparator.size();
  }
  if (rest.starts_with(kParagraphSeparator)) {
    out += "\\u2029";
    return kParagraphSeparator.size();
  }
  out += rest[0];
  return 1;
}

// The escaping of append_string_byte over a whole compact dump: the escaped characters never
// occur outside texts in JSON, so every occurrence is inside one.
std::string escape_dump(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  while (!dumped.empty()) dumped.remove_prefix(append_string_byte(out, dumped));
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says it all.
std::string parser_message(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Builds a document from the parser's events as the library's own parser does, but stops at a
// nesting deeper, or a count of values larger, than any answer the program reads, before memory
// goes to it: a hostile peer can pack millions of tiny values or levels into a body that fits
// its size cap, and each costs tens of bytes once built.
class BoundedBuilder final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return count() && add(nullptr); }
  bool boolean(bool v) override { return count() && add(v); }
  bool number_integer(number_integer_t v) override { return count() && add(v); }
  bool number_unsigned(number_unsigned_t v) override { return count() && add(v); }
  bool number_float(number_float_t v, const string_t& /*unused*/) override {
    return count() && add(v);
  }
  bool string(string_t& v) override { return count(v.size()) && add(std::move(v)); }
  bool binary(binary_t& v) override { return count() && add(std::move(v)); }
  bool start_object(std::size_t /*unused*/) override { return enter() && open(json::object()); }
  bool key(string_t& k) override {
    if (!count(k.size())) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*unused*/) override { return enter() && open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& /*unused*/,
                   const json::exception& ex) override {
    error_ = parser_message(ex);
    error_position_ = position;
    return false;
  }

  // The document built, once the parse has succeeded.
  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  // Where the parser stopped on a syntax error (one past the end when the text ran out).
  std::size_t error_position() const { return error_position_; }

 private:
  bool count(std::size_t text_bytes = 0) {
    cost_ += kJsonValueCost + text_bytes;
    if (cost_ <= kMaxJsonBuiltBytes) return true;
    error_ = "JSON document too large: more than " + std::to_string(kMaxJsonBuiltBytes >> 20U) +
             " MiB once parsed";
    return false;
  }
  bool enter() {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return count();
  }

  // Puts `value` where the document has got to: the root, the next element of the array being
  // built, or the member of the object being built named by the last key (a later member of
  // the same name replaces an earlier one).
  json& place(json&& value) {
    if (open_.empty()) return root_ = std::move(value);
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    return parent[key_] = std::move(value);
  }
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    open_.push_back(&place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  // The arrays and objects being built, innermost last. Only the innermost grows, so the
  // places of the others stay put.
  std::vector<json*> open_;
  std::string key_;
  std::size_t cost_ = 0;
  std::string error_;
  std::size_t error_position_ = 0;
};

// Whether a string or key in `text` is longer than `limit` bytes as written. The parser's lexer
// holds each whole before anything can refuse it, so this is checked first.
bool has_text_longer_than(std::string_view text, std::size_t limit) {
  bool in_text = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_text) {
      in_text = text[i] == '"';
      start = i + 1;
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      in_text = false;
      if (i - start > limit) return true;
    }
  }
  return in_text && text.size() - start > limit;
}

// Parses the first JSON value of `text`; with `whole`, nothing but white space may follow it.
Result<json> parse_bounded(std::string_view text, bool whole, bool* ran_out = nullptr) {
  if (has_text_longer_than(text, kMaxJsonTextBytes)) {
    return fail("JSON text longer than " + std::to_string(kMaxJsonTextBytes >> 20U) + " MiB");
  }
  BoundedBuilder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, whole,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(parser_message(e));
  }
  if (ok) return builder.take();
  if (ran_out != nullptr) *ran_out = builder.error_position() > text.size();
  return fail(builder.error().empty() ? "invalid JSON" : builder.error());
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (!is_json_space(c)) return false;
  }
  return true;
}

}  // namespace

std::string dump_compact(const nlohmann::ordered_json& value) {
  return escape_dump(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string dump_compact(const nlohmann::json& value) {
  return escape_dump(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return parse_bounded(text, /*whole=*/true);
}

Result<nlohmann::json> parse_first_json_value(std::string_view text) {
  if (is_blank(text)) return fail("EOF");
  bool ran_out = false;
  auto value = parse_bounded(text, /*whole=*/false, &ran_out);
  // The error sits past the last byte: the value began well but the text ended inside it.
  if (!value && ran_out) return fail("unexpected EOF");
  return value;
}

std::string_view json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Status check_object(const nlohmann::json& value, std::string_view type_name) {
  if (value.is_object() || value.is_null()) return {};
  return fail("json: cannot unmarshal " + std::string(json_kind(value)) + " into value of type " +
              std::string(type_name));
}

const nlohmann::json* find_member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error field_type_error(const nlohmann::json& value, std::string_view key,
                       std::string_view type_name) {
  return Error("json: cannot unmarshal " + std::string(json_kind(value)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(type_name));
}

Status read_string(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_string()) return std::unexpected(field_type_error(*member, key, "string"));
  out = member->get_ref<const std::string&>();
  return {};
}

Status read_bool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_boolean()) return std::unexpected(field_type_error(*member, key, "bool"));
  out = member->get<bool>();
  return {};
}

Status read_int64(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  // The parser keeps integers written without fraction or exponent as integers, so a float here
  // was written with one of them (or was too large for 64 bits).
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    out = member->get<std::int64_t>();
    return {};
  }
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    out = static_cast<std::int64_t>(member->get<std::uint64_t>());
    return {};
  }
  if (member->is_number()) {
    // The number's value, not its kind, is what does not fit, so the message shows it.
    return fail("json: cannot unmarshal number " + member->dump() + " into field \"" +
                std::string(key) + "\" of type int64");
  }
  return std::unexpected(field_type_error(*member, key, "int64"));
}

Status read_string_list(const nlohmann::json& obj, std::string_view key,
                        std::vector<std::string>& out) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_array()) return std::unexpected(field_type_error(*member, key, "[]string"));
  std::vector<std::string> items;
  items.reserve(member->size());
  for (const nlohmann::json& element : *member) {
    if (element.is_null()) {
      items.emplace_back();
    } else if (element.is_string()) {
      items.push_back(element.get<std::string>());
    } else {
      return std::unexpected(field_type_error(element, key, "string"));
    }
  }
  out = std::move(items);
  return {};
}

Status read_time(const nlohmann::json& obj, std::string_view key, Time& out) {
  const nlohmann::json* member = find_member(obj, key);
  if (member == nullptr) return {};
  if (!member->is_string()) return std::unexpected(field_type_error(*member, key, "time"));
  auto parsed = parse_rfc3339(member->get_ref<const std::string&>());
  if (!parsed) return fail_wrap("json: field \"" + std::string(key) + "\": ", parsed.error());
  out = *parsed;
  return {};
}

}  // namespace vesk::base
