/*
 * Checks the JSON helpers by what a caller sees: exact output text, exact error messages, and what
 * the target variables hold after a read. Tables of cases run the same checks over many texts,
 * with the library's own parser as the reference for built documents and generated texts placed at
 * and just past each limit. The reader tests share one parsed document, while the list tests pair
 * the object readers with a small record type and its decoder.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace vesk::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Json, DumpCompactKeepsOrderAndEscapesHtmlCharacters) {
  ordered_json doc;
  doc["zeta"] = "<b>Tom & Jerry</b>";
  doc["alpha"] = json::array({1, true, nullptr});
  doc["<key>"] = "line\nfeed\ttab\x01 \u2028\u2029 caf\u00e9";
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \xffb would be one escape, not a 0xFF byte and the letter b.
  doc["bad"] =
      "a\xff"
      "b";
  doc["empty"] = ordered_json::object();
  EXPECT_EQ(dump_compact(doc),
            R"({"zeta":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","alpha":[1,true,null],)"
            R"("\u003ckey\u003e":"line\nfeed\ttab\u0001 \u2028\u2029 caf)"
            "\u00e9"
            R"(","bad":"a)"
            "\uFFFD"
            R"(b","empty":{}})");
  EXPECT_EQ(dump_compact(json{{"b", 1}, {"a", "&"}}), R"({"a":"\u0026","b":1})");
}

TEST(Json, ParseJsonWantsExactlyOneDocument) {
  const Result<json> ok = parse_json(" {\"a\": [1, 2]}\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);
  // In turn: no document, trailing text, a second document, a trailing comma, and single quotes in
  // place of double ones.
  for (const std::string_view text : {"", "{\"a\":1} x", "{\"a\":1}{}", "[1,]", "{'a':1}"}) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_json("nul").error().message().starts_with("parse error at line 1"));
}

TEST(Json, ParseFirstValueIgnoresWhatFollows) {
  // A string and a number need no separator after them: the closing quote ends "a", and 123 ends
  // at the first character that cannot continue it.
  const struct {
    std::string_view text;
    std::string_view want;  // compact text of the value
  } values[] = {
      {R"({"type":"error"} trailing garbage)", R"({"type":"error"})"},
      {" [1,2] [3]", "[1,2]"},
      {"\"a\"\"b\"", R"("a")"},
      {"123abc", "123"},
  };
  for (const auto& c : values) {
    const Result<json> got = parse_first_json_value(c.text);
    // The message after << is built only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->dump(), c.want);
  }

  // White space alone is EOF, while input that stops inside an object, a text or a literal is
  // unexpected EOF. Columns count from 1: in {"a" 1} the digit is the sixth character.
  const struct {
    std::string_view text;
    std::string_view error;
  } errors[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":"text)", "unexpected EOF"},
      {"[1, tru", "unexpected EOF"},
      {"x{}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'x'"},
      {R"({"a" 1} )",
       "parse error at line 1, column 6: syntax error while parsing object "
       "separator - unexpected number literal; expected ':'"},
  };
  for (const auto& c : errors) {
    const Result<json> got = parse_first_json_value(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

// The bounded parsers build the same document as the library's own parser: every kind of
// value and number, nesting, empty containers, and a repeated key whose last value counts.
TEST(Json, ParsersBuildTheDocumentAsTheLibraryDoes) {
  const std::string text =
      R"({"b":[1,-2,18446744073709551615,-9223372036854775808,1.5,-0.0,2e3,true,false,null,)"
      R"("t\u00e9\n\"x\"",[],{},[[{"deep":[{},[]]}],7]],)"
      R"("a":{"dup":[1,2],"dup":{"x":1},"empty":""},"z":"last"})";
  for (const std::string& doc :
       {text, std::string("7"), std::string("\"s\""), std::string("null"), std::string("[]")}) {
    const json want = json::parse(doc);
    for (const bool whole : {true, false}) {
      // The added " {" would be a cut-off object if it were read, so success shows that the
      // first-value parser stopped after its value.
      const Result<json> got = whole ? parse_json(doc) : parse_first_json_value(doc + " {");
      ASSERT_TRUE(got.has_value()) << doc << ": " << got.error().message();
      EXPECT_EQ(*got, want) << doc;
      // The library's == treats 1 and 1.0 as equal, and likewise 0.0 and -0.0; comparing the text
      // as well catches a number stored as the wrong kind or without its sign.
      EXPECT_EQ(got->dump(), want.dump()) << doc;
    }
  }
  const json got = *parse_json(text);
  EXPECT_TRUE(got["b"][0].is_number_unsigned());
  // is_number_integer also holds for unsigned numbers, so the second check is what shows -2 to be
  // stored as signed.
  EXPECT_TRUE(got["b"][1].is_number_integer() && !got["b"][1].is_number_unsigned());
  EXPECT_TRUE(got["b"][4].is_number_float());
  EXPECT_EQ(got["a"]["dup"], json({{"x", 1}}));
}

// Documents built to cost memory out of all proportion to their size stop the parse before it
// builds them; a document at either limit still parses.
TEST(Json, ParsersRefuseDocumentsNestedTooDeepOrWithTooManyValues) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto nested_objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "0" + std::string(depth, '}');
  };
  const auto long_keys = [](std::size_t keys) {  // an object of that many 1 MiB keys
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) {
      // The filler is one byte short of the limit and the digit completes it, so each key is
      // exactly 1 MiB. The digit also keeps the keys distinct, which works for up to ten of them.
      text += (i == 0 ? "\"" : ",\"") + std::string(kMaxJsonTextBytes - 1, 'x') +
              static_cast<char>('0' + i) + "\":0";
    }
    return text + "}";
  };
  const auto many = [](std::size_t values) {  // an array holding values - 1 zeros
    std::string text = "[0";
    // The first zero is already in the text and the array itself counts as a value, hence the
    // start at 2: many(4) gives [0,0,0], four values.
    for (std::size_t i = 2; i < values; ++i) text += ",0";
    return text + "]";
  };
  const std::string deep_error = "JSON nested deeper than 512 levels";
  const std::string many_error = "JSON document too large: more than 8 MiB once parsed";
  const std::string long_error = "JSON text longer than 1 MiB";
  // 8 MiB / 64 = 131072 values, so an array of 131071 zeros lands exactly on the cap and one more
  // zero goes past it.
  const std::size_t most_values = kMaxJsonBuiltBytes / kJsonValueCost;
  const std::string longest(kMaxJsonTextBytes, 'x');
  // Eight 1 MiB texts use up the whole 8 MiB, and they and their array add 9 * 64 = 576 bytes,
  // which exceeds the cap. Seven such keys cost 7 MiB plus 8 * 64 bytes for the object and its
  // zeros, and fit.
  const struct {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), deep_error},
      {"{\"a\":" + nested(1'000'000) + "}", deep_error},
      {std::string(1'000'000, '['), deep_error},  // cut off, yet refused for its depth first
      {nested_objects(kMaxJsonDepth), ""},
      {nested_objects(kMaxJsonDepth + 1), deep_error},
      {many(most_values), ""},
      {many(most_values + 1), many_error},
      {"[\"" + longest + "\"]", ""},
      {"[\"" + longest + "x\"]", long_error},
      {"{\"" + longest + "x\":1}", long_error},
      {"[\"\\\"" + longest + "\"]", long_error},  // an escaped quote does not end a text
      {"[\"" + longest + "x", long_error},        // nor does the end of the input
      // Texts that each fit, but together would be built into more than the cap.
      {"[\"" + longest + "\",\"" + longest + "\",\"" + longest + "\",\"" + longest + "\",\"" +
           longest + "\",\"" + longest + "\",\"" + longest + "\",\"" + longest + "\"]",
       many_error},
      {long_keys(7), ""},
      {long_keys(8), many_error},  // keys count as the texts they are
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      const Result<json> got = whole ? parse_json(c.text) : parse_first_json_value(c.text);
      if (c.error.empty()) {
        EXPECT_TRUE(got.has_value()) << c.text.size() << ": " << got.error().message();
      } else {
        ASSERT_FALSE(got.has_value()) << c.text.size();
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

// Parsed once, on the first call, and shared by the reader tests. The member max is the largest
// int64 and too-big is one more, which still parses, as an unsigned number; exponent and
// one-point-zero are whole in value but stored as floating point.
const json& record() {
  static const json doc = *parse_json(R"({
    "text": "hello", "flag": true, "count": 42, "negative": -7,
    "max": 9223372036854775807, "too-big": 9223372036854775808,
    "half": 1.5, "exponent": 1e5, "one-point-zero": 1.0, "nothing": null,
    "list": ["a", null, "b"], "mixed-list": ["a", 1],
    "when": "2026-01-31T09:15:00.5+01:00", "not-a-time": "yesterday", "unix-time": 5,
    "object": {"x": "y"}
  })");
  return doc;
}

TEST(Json, StrictReadersTakeMatchingMembers) {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::int64_t negative = 0;
  std::int64_t max = 0;
  std::vector<std::string> list;
  Time when;
  ASSERT_TRUE(read_string(record(), "text", text));
  ASSERT_TRUE(read_bool(record(), "flag", flag));
  ASSERT_TRUE(read_int64(record(), "count", count));
  ASSERT_TRUE(read_int64(record(), "negative", negative));
  ASSERT_TRUE(read_int64(record(), "max", max));
  ASSERT_TRUE(read_string_list(record(), "list", list));
  ASSERT_TRUE(read_time(record(), "when", when));
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(negative, -7);
  EXPECT_EQ(max, INT64_MAX);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(format_rfc3339_nano(when), "2026-01-31T09:15:00.5+01:00");
}

TEST(Json, MissingAndNullMembersLeaveFieldsAlone) {
  std::string text = "kept";
  bool flag = true;
  std::int64_t count = 9;
  std::vector<std::string> list{"kept"};
  Time when = Time(1, 0);
  for (const std::string_view key : {"absent", "nothing"}) {
    EXPECT_TRUE(read_string(record(), key, text));
    EXPECT_TRUE(read_bool(record(), key, flag));
    EXPECT_TRUE(read_int64(record(), key, count));
    EXPECT_TRUE(read_string_list(record(), key, list));
    EXPECT_TRUE(read_time(record(), key, when));
  }
  // A null or non-object document has no members at all.
  EXPECT_TRUE(read_string(json(), "text", text));
  // The array holds "text" as an element, which must not be mistaken for a member of that name.
  EXPECT_TRUE(read_string(json::array({"text"}), "text", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(flag);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_EQ(when, Time(1, 0));
}

TEST(Json, StrictReadersRejectOtherKinds) {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> list{"kept"};
  Time when;
  // Gives "ok" for success, so a read that wrongly succeeds shows up as a mismatch instead of
  // calling error() on a successful status.
  const auto error = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
  // The reads run while the table is built, so the targets checked at the end have been through
  // all the failures. Integer errors quote the parsed number, not its source text: 1e5 shows as
  // 100000.0.
  const struct {
    Status status;
    std::string_view want;
  } cases[] = {
      {read_string(record(), "flag", text),
       R"(json: cannot unmarshal bool into field "flag" of type string)"},
      {read_string(record(), "object", text),
       R"(json: cannot unmarshal object into field "object" of type string)"},
      {read_bool(record(), "count", flag),
       R"(json: cannot unmarshal number into field "count" of type bool)"},
      {read_bool(record(), "text", flag),
       R"(json: cannot unmarshal string into field "text" of type bool)"},
      {read_int64(record(), "half", count),
       R"(json: cannot unmarshal number 1.5 into field "half" of type int64)"},
      {read_int64(record(), "exponent", count),
       R"(json: cannot unmarshal number 100000.0 into field "exponent" of type int64)"},
      {read_int64(record(), "one-point-zero", count),
       R"(json: cannot unmarshal number 1.0 into field "one-point-zero" of type int64)"},
      {read_int64(record(), "too-big", count),
       R"(json: cannot unmarshal number 9223372036854775808 into field "too-big" of type int64)"},
      {read_int64(record(), "text", count),
       R"(json: cannot unmarshal string into field "text" of type int64)"},
      {read_string_list(record(), "text", list),
       R"(json: cannot unmarshal string into field "text" of type []string)"},
      {read_string_list(record(), "mixed-list", list),
       R"(json: cannot unmarshal number into field "mixed-list" of type string)"},
      {read_time(record(), "unix-time", when),
       R"(json: cannot unmarshal number into field "unix-time" of type time)"},
      {read_time(record(), "not-a-time", when),
       R"(json: field "not-a-time": parsing time "yesterday" as RFC 3339: bad format)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.status), c.want);
  EXPECT_EQ(count, 0);
  // mixed-list fails at its second element, after "a" was acceptable; the list still holds "kept",
  // so no partial result reaches the caller.
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_TRUE(when.is_zero());
}

struct Item {
  std::string name;
  bool ready = false;
};

// Reads name before ready, so a bad ready fails with name already stored. read_object_list hides
// that from its caller by decoding into a vector of its own; read_object with a captured Item does
// not.
Status read_item(const json& obj, Item& item) {
  VESK_TRY(read_string(obj, "name", item.name));
  return read_bool(obj, "ready", item.ready);
}

TEST(Json, ObjectsAndListsOfObjects) {
  EXPECT_TRUE(check_object(json(), "Item"));
  EXPECT_TRUE(check_object(json::object(), "Item"));
  EXPECT_EQ(check_object(json::array(), "Item").error().message(),
            "json: cannot unmarshal array into value of type Item");

  const json doc = *parse_json(R"({"items": [{"name": "a", "ready": true}, null, {"other": 1}],
                                   "wrong": [{"name": "a"}, "b"], "bad-item": [{"ready": "yes"}],
                                   "single": {"name": "one"}})");
  std::vector<Item> items;
  ASSERT_TRUE(read_object_list(doc, "items", "Item", items, read_item));
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_TRUE(items[0].ready);
  // A null element keeps its place as a default Item, and the element with only the unknown member
  // "other" decodes to the same.
  EXPECT_EQ(items[1].name, "");
  EXPECT_EQ(items[2].name, "");

  EXPECT_EQ(read_object_list(doc, "wrong", "Item", items, read_item).error().message(),
            R"(json: cannot unmarshal string into field "wrong" of type Item)");
  EXPECT_EQ(read_object_list(doc, "single", "Item", items, read_item).error().message(),
            R"(json: cannot unmarshal object into field "single" of type Item)");
  // The error raised inside read_item comes through unchanged, so it names the member ready and
  // not the list bad-item.
  EXPECT_EQ(read_object_list(doc, "bad-item", "Item", items, read_item).error().message(),
            R"(json: cannot unmarshal string into field "ready" of type bool)");
  EXPECT_EQ(items.size(), 3U);  // failed reads leave the list alone

  Item single;
  ASSERT_TRUE(
      read_object(doc, "single", "Item", [&](const json& o) { return read_item(o, single); }));
  EXPECT_EQ(single.name, "one");
  // The kind is checked before the callback runs, so read_item is not called for the array.
  EXPECT_EQ(read_object(doc, "items", "Item", [&](const json& o) { return read_item(o, single); })
                .error()
                .message(),
            R"(json: cannot unmarshal array into field "items" of type Item)");
}

}  // namespace
}  // namespace vesk::base
