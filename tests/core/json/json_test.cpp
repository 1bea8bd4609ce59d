/*
 * Checks the JSON layer against exact expectations: failed parses must give fixed message text
 * ending in a line and column, successful parses keep number kinds, key order and duplicate keys,
 * and the record reader must build a TrackConfigUpdate from either an object or a positional
 * array. Writer tests compare whole output strings, compact and pretty. Round-trip tests tie
 * writer and parser together, since text from append_f32 or dump must parse back to the same
 * value. Every message is compared whole, so any rewording or position change in the parser breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/commands/session_commands.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace quarnel::json {
namespace {

struct ParseFailureCase {
  const char* text;
  const char* message;
};

class ParseFailure : public ::testing::TestWithParam<ParseFailureCase> {};

// The position is part of the expected text; e.g. "[1 2]" fails at column 4, the "2" after the
// space, while empty input reports column 0.
TEST_P(ParseFailure, ReportsMessageAndPosition) {
  auto r = parse(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Json, ParseFailure,
    ::testing::Values(
        ParseFailureCase{"", "EOF while parsing a value at line 1 column 0"},
        ParseFailureCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ParseFailureCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ParseFailureCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ParseFailureCase{"{1:2}", "key must be a string at line 1 column 2"},
        ParseFailureCase{"{\"a\":1}\nx", "trailing characters at line 2 column 1"},
        ParseFailureCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ParseFailureCase{
            "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ParseFailureCase{"\"\\q\"", "invalid escape at line 1 column 3"},
        ParseFailureCase{"01", "invalid number at line 1 column 2"},
        ParseFailureCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ParseFailureCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        ParseFailureCase{"tru", "EOF while parsing a value at line 1 column 3"}));

TEST(JsonParse, KeepsNumberKindsOrderAndDuplicates) {
  // 18446744073709551615 is the largest unsigned 64-bit value and must stay a uint; the second "b"
  // is kept as a fourth entry rather than replacing the first, and 1e3 is Float because of its
  // exponent.
  auto v = parse(R"({"b": 18446744073709551615, "a": -5, "c": 2.5, "b": 1e3})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.as_uint(), 18446744073709551615ull);
  EXPECT_EQ(o[1].value.as_negint(), -5);
  EXPECT_EQ(o[2].value.as_float(), 2.5);
  EXPECT_EQ(o[3].value.type(), Value::Type::Float);
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\n\u00e9\ud83c\udfb5")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "a\"\\/\n\xC3\xA9\xF0\x9F\x8E\xB5");
}

// 200 opening brackets are refused while 100 properly closed ones parse, so the limit lies above
// 100 and at most 200; `message` is compared here, which has no position suffix.
TEST(JsonParse, RefusesRunawayNesting) {
  std::string deep(200, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')).has_value());
}

// Both texts must yield the same record: the object form is read by name in any order with the
// unknown field "x" accepted, the array form by position with the mode as a one-key map.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  for (const char* text :
       {R"({"enabled":false,"x":[1],"mode":"StereoLeft","name":"Kick","index":3})",
        R"([3,"Kick",{"StereoLeft":null},false])"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    auto t = commands::read_track_config_update(*v);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, (commands::TrackConfigUpdate{3, "Kick", session::TrackMode::StereoLeft, false}));
  }
}

TEST(JsonRecord, RefusalMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is where the reader stopped; e.g. the duplicate `index` is reported at column 18,
  // the end of the second "index" key.
  const Case cases[] = {
      {R"({"name":"a","mode":"Mono"})", "missing field `index` at line 1 column 26"},
      {R"({"index":1,"name":"a","mode":"Mono"})", "missing field `enabled` at line 1 column 36"},
      {R"({"index":1,"index":2,"name":"a","mode":"Mono","enabled":true})",
       "duplicate field `index` at line 1 column 18"},
      {R"([1,"a","Mono"])",
       "invalid length 3, expected struct TrackConfigUpdate with 4 elements at line 1 column 14"},
      {R"("x")",
       "invalid type: string \"x\", expected struct TrackConfigUpdate at line 1 column 3"},
      {R"({"index":-1,"name":"a","mode":"Mono","enabled":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"index":1.5,"name":"a","mode":"Mono","enabled":true})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"index":1,"name":"a","mode":"mono","enabled":true})",
       "unknown variant `mono`, expected one of `Mono`, `StereoLeft`, `StereoRight` at line 1 "
       "column 35"},
      {R"({"index":1,"name":"a","mode":"Mono","enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto t = commands::read_track_config_update(*v);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

// A Value built in code has no source position, so the message carries no " at line ... column
// ..." suffix.
TEST(JsonRecord, BuiltValuesHaveNoPositionSuffix) {
  Value v{Object{}};
  auto t = commands::read_track_config_update(v);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "missing field `index`");
}

// Pretty mode indents two spaces per level and writes empty arrays and objects as [] and {}
// without a line break inside.
TEST(JsonWriter, PrettyLayout) {
  std::string out;
  Writer w(out, true);
  w.begin_object().key("name").string("A").key("tracks").begin_array();
  w.begin_object().key("index").uint(0).end_object();
  w.end_array().key("empty").begin_array().end_array().key("none").begin_object().end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"name\": \"A\",\n  \"tracks\": [\n    {\n      \"index\": 0\n    }\n  ],\n"
            "  \"empty\": [],\n  \"none\": {}\n}");
}

TEST(JsonWriter, NumbersAndStrings) {
  std::string out;
  Writer w(out);
  // Integral floats keep ".0", small and large ones use exponent form such as 1e-7 and 1e20, NaN
  // becomes null, and 0.1f prints as 0.1, the shortest text for that float.
  w.begin_array().f32(1.0f).f32(0.1f).f32(1e-7f).f64(2.0).f64(1e20).f32(NAN).sint(-3).uint(7);
  w.string("\"\\\n\x01\x7f\xC3\xA9\xff");
  w.end_array();
  EXPECT_EQ(out,
            "[1.0,0.1,1e-7,2.0,1e20,null,-3,7,\"\\\"\\\\\\n\\u0001\x7f\xC3\xA9\xEF\xBF\xBD\"]");
}

TEST(JsonWriter, FloatsReadBackExactly) {
  // These sit at float edges: the largest finite value, the smallest normal one, and 16777217.0f,
  // which rounds to 16777216; casting the parsed number to float must give the same value back.
  for (float f : {0.123456789f, -1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 16777217.0f}) {
    std::string out;
    append_f32(out, f);
    auto v = parse(out);
    ASSERT_TRUE(v.has_value()) << out;
    EXPECT_EQ(static_cast<float>(v->as_number()), f) << out;
  }
}

TEST(JsonWriter, RoundTripsParsedDocument) {
  // dump of the parsed value must reproduce the compact input byte for byte, key order and empty
  // containers included.
  const char* text = R"({"a":[1,-2,2.5,"x",true,null,{}],"b":{"c":[]}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), text);
}

}  // namespace
}  // namespace quarnel::json
