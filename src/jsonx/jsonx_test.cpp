/*
 * Tests a JSON library end to end: text is decoded into Value trees and encoded back, and the
 * results are compared with literal text, error messages included. The narrower entry points
 * (omitting or keeping members, checking without building, estimating size) are held to what a
 * plain Decode, or a slower reference check, gives for the same document. Other tests pin number
 * formatting, conversions, the shared Object handle and the size cap on file text. Memory bounds
 * are measured around a lambda, and where no peak can be measured they are skipped or left out.
 * The tests share only constants and small helpers, so they can run in any order.
 */
#include "jsonx/jsonx.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "fsx/toolarge.h"
#include "jsonx/file.h"
#include "jsonx/internal.h"
#include "jsonx/keep.h"
#include "testing/peakmemory.h"

namespace brannox::jsonx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The UTF-8 bytes of U+FFFD, the replacement character. Expected strings join one copy per invalid
// byte, so the number of copies is part of what is tested.
const std::string kFFFD = "\xEF\xBF\xBD";

// A failed decode is recorded without ending the test, and a null Value comes back so the caller
// can go on. The streamed message is evaluated only when the expectation fails, so error() is not
// read from a good result.
Value decode(std::string_view s) {
  Result<Value> r = Decode(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? *r : Value();
}

// The empty default indent asks for the compact form; a caller passes two spaces for the indented
// one. On failure the result is an empty string, which then also fails the caller's comparison.
std::string encode(const Value& v, std::string_view indent = "") {
  Result<std::string> r = Encode(v, indent);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

// Builds a Value that holds the literal's own spelling, such as 1.50, which a C++ double could not
// carry into the conversion tests.
Value number(std::string_view literal) {
  Result<Value> r = Number(literal);
  EXPECT_TRUE(r.ok()) << literal;
  return r.ok() ? *r : Value();
}

TEST(Decode, RoundTrip) {
  struct Case {
    std::string in, compact;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"1e400", "1e400"},
      {"-12.5E-3", "-12.5E-3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"("")", R"("")"},
      {R"("a\/b\"c\\d")", R"("a/b\"c\\d")"},
      {R"("\u0041\u00e9\u4e2d\ud83d\ude00")", "\"A\u00E9\u4E2D\U0001F600\""},
      {R"("\b\f\n\r\t\u0000\u001F")", R"("\b\f\n\r\t\u0000\u001f")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {" [ 1 , [ ] , { } , \"x\" ] ", R"([1,[],{},"x"])"},
      {R"({"b":1,"a":2,"c":{"z":null,"y":[true]}})", R"({"b":1,"a":2,"c":{"z":null,"y":[true]}})"},
      // A repeated key keeps its first place and takes the later value.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"\t\r\n{\"k\" : \"v\"}\n  ", R"({"k":"v"})"},
      {"{\"\u00E9\":\"\u2028<>&\u007F\"}", "{\"\u00E9\":\"\u2028<>&\u007F\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Value v = decode(c.in);
    EXPECT_EQ(encode(v), c.compact);
    // The compact form must be a fixed point: decoding and encoding it once more changes nothing.
    EXPECT_EQ(encode(decode(c.compact)), c.compact);
  }
}

TEST(Decode, NumbersKeepTheirText) {
  Value v = decode("1.50");
  // Fatal, because the next line dereferences AsNumberText(), which is only meaningful for this
  // kind.
  ASSERT_EQ(v.kind(), Kind::NumberText);
  EXPECT_EQ(*v.AsNumberText(), "1.50");
  EXPECT_EQ(ToString(v), "1.5");
  EXPECT_EQ(ToNumber(v, true), 1.5);
  // 1e400 is valid JSON but beyond the largest double, about 1.8e308. Its text survives encoding,
  // while conversion to a number gives infinity, which prints as null and still counts as true.
  Value big = decode("1e400");
  EXPECT_EQ(ToString(big), "null");
  EXPECT_EQ(ToNumber(big, true), kInf);
  EXPECT_TRUE(Truthy(big));
}

TEST(Decode, RepeatedKeyOrder) {
  Result<Object> o = DecodeObject(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"a", "b"}));
  // Get returns the value together with a presence flag, so .first is the value alone; here it is
  // the later 3, found under the key's first place.
  EXPECT_EQ(ToNumber(o->Get("a").first, true), 3);
}

// Small containers gather their members aside and large ones are counted ahead and filled in
// place: every size on both sides of that line, nested in each other, must come out as written.
TEST(Decode, ContainersOfEverySize) {
  // list(3, "1") gives [1,1,1] and list(0, "1") gives []. The text has no white space, so it can
  // be compared directly with the compact encoding.
  auto list = [](int n, const std::string& item) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  // object(2, "1") gives {"k0":1,"k1":1}. The keys are distinct, because a repeated one would be
  // merged and the output would no longer equal the input.
  auto object = [](int n, const std::string& value) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return s + "}";
  };
  // 0 and 1 cover the empty container and the one without a comma, 15 to 17 step across sixteen
  // one member at a time, and 40 lies well beyond. The same n is used at several nesting levels,
  // so small containers sit in large ones and the other way round.
  for (int n : {0, 1, 15, 16, 17, 40}) {
    for (const std::string& doc :
         {list(n, "1"), object(n, "\"v\""), list(n, object(3, list(2, "null"))), object(n, list(n, "true")),
          list(3, list(n, object(n, "\"a\\\"b\""))), object(2, object(n, list(17, "[]")))}) {
      EXPECT_EQ(encode(decode(doc)), doc) << doc;
    }
  }
}

// A repeated key keeps its first place and takes the last value, whether the object is still
// small or already counted when the key comes again.
TEST(Decode, RepeatedKeysAtEverySize) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // Both strings start with a comma because they follow an "a" member. The expected one already
  // holds [1] at k3, since the document that uses them ends with a second k3: the new value must
  // appear at the old place, between k2 and k4.
  std::string many, many_want;
  // The list is left open so that the same prefix serves the input and the expected text; the case
  // appends the last item and the closing bracket.
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";  // past the count
  for (int i = 0; i < 20; ++i) {
    many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    many_want += ",\"k" + std::to_string(i) + "\":" + (i == 3 ? std::string("[1]") : std::to_string(i));
  }
  const Case cases[] = {
      {"small", R"({"a":1,"b":{"x":1},"a":{"y":2},"b":3})", R"({"a":{"y":2},"b":3})"},
      {"past the count", "{\"a\":0" + many + ",\"a\":\"last\",\"k3\":[1]}",
       "{\"a\":\"last\"" + many_want + "}"},
      {"inside a counted list", zeros + R"(,{"a":1,"a":2}])", zeros + R"(,{"a":2}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(decode(c.doc)), c.want) << c.name;
}

// The omitted member is checked like the rest: a document decodes, or fails with the same error,
// exactly as it does whole, and only that member is missing.
TEST(Decode, OmittingOneMember) {
  // Twenty members first, so the top object is counted ahead before the path comes.
  std::string many = "{";
  // Each member ends in a comma and the brace stays open, so a document built on this prefix has
  // to supply at least one more member and the closing brace.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  // seq(3) gives 1,2,3 without brackets, ready to be placed inside a list.
  auto seq = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
    return s;
  };
  // No expected output is listed, because the loop derives it from Decode. A new document, well
  // formed or broken, can be added here without working out its result.
  const std::string docs[] = {
      R"({"result":{"content":[{"type":"text","text":"a \"b\""}],"structuredContent":{"x":1}},"id":1})",
      R"({"result":{"content":"plain"}})",
      R"({"result":{"other":{"content":1}},"content":2})",  // only the member at the path
      R"({"result":[{"content":1}]})",                      // the path goes through objects only
      R"({"result":{"content":1,"content":{"a":[1,2]}},"result":{"content":3,"kept":true}})",
      R"({"results":{"content":1}})",
      R"([{"result":{"content":1}}])",
      R"("just a string")",
      many + R"("result":{"content":[)" + seq(40) + R"(]}})",
      many + R"("result":{"content":{"deep":[[[1]],{"a":[{},[)" + seq(20) + R"(]]}]},"after":[)" + seq(17) +
          R"(]},"z":{"y":[1]}})",
      R"({"result":{"content":[)" + seq(40) + R"(,[{"a":1}]],"after":{"b":[)" + seq(3) + "]}}}",
      R"({"result":{"content":[1,2,}})",
      R"({"result":{"content":"\x"}})",
      // Strings of the omitted member are only checked: every fault still shows as Decode's.
      R"({"result":{"content":"\u12"}})",
      "{\"result\":{\"content\":\"a\x01"
      "b\"}}",
      R"({"result":{"content":["unterminated)",
      R"({"result":{"content":{"k\"ey\u00e9":"x\ud800\ud83d\ude00\/"}},"kept":"\n"}})",
      "{\"result\":{\"content\":\"\xFF\xE2\x82\"},\"kept\":1}}",
      R"({"result":{"content":tru}})",
      R"({"result":{"content":[)" + std::string(kMaxDepth + 5, '[') + "}}",
  };
  for (const std::string& doc : docs) {
    Result<Value> whole = Decode(doc);
    Result<Value> omitted = DecodeOmitting(doc, {"result", "content"});
    // Fatal, since the lines below read either the values or the errors of both results and need
    // them to agree on which one is there.
    ASSERT_EQ(omitted.ok(), whole.ok()) << doc;
    if (!whole.ok()) {
      EXPECT_EQ(omitted.error().Text(), whole.error().Text()) << doc;
      continue;
    }
    // Whole, then without the member: what omitting must give.
    if (Object top = whole->AsObject()) {
      // Works because handles share their object: deleting through result changes the tree that
      // whole still holds. When the top value or the member at "result" is not an object, the
      // handle is absent and nothing is deleted, which is also what omitting must do. With a
      // repeated "result" only the last one is left to edit, so {"content":3,"kept":true} ends as
      // {"kept":true}.
      if (Object result = top.ObjectAt("result")) result.Delete("content");
    }
    EXPECT_EQ(encode(*omitted), encode(*whole)) << doc;
  }
}

// DecodeKeeping is Decode that keeps only the members asked for, and counts what decoding all
// of it would hold as it goes.
TEST(Decode, KeepingOnlySomeMembers) {
  // The tables nest from the innermost outward. Together they keep id, method and, of params, the
  // name and the id inside arguments. An entry without a table of its own keeps its member whole.
  static constexpr Keep kArgs[] = {{"id"}};
  static constexpr Keep kParams[] = {{"name"}, {"arguments", kArgs}};
  static constexpr Keep kKeep[] = {{"id"}, {"method"}, {"params", kParams}};
  std::string big = "[";
  // Gives [{"k":[0,0]},{"k":[1,1]},...] with forty items: enough nested containers in a left-out
  // member for a wrong count to show in the size comparison below.
  for (int i = 0; i < 40; ++i) big += fmt::format(R"({}{{"k":[{},{}]}})", i ? "," : "", i, i);
  big += "]";
  struct Case {
    std::string doc;
    // A kept member with a table of its own must be an object, or it reads as null: "params":[1,2]
    // becomes "params":null. Without a table the value passes through, so method keeps
    // {"deep":[1]}. A top value that is no object gives null as a whole.
    std::string want;  // the kept members, or the error Decode gives
  } cases[] = {
      {R"({"id":1.50,"method":"m","params":{"name":"n","arguments":{"id":2,"x":)" + big +
           R"(},"y":[1]},"z":{}})",
       R"({"id":1.50,"method":"m","params":{"name":"n","arguments":{"id":2}}})"},
      {R"({"params":[1,2],"id":"a","id":"b"})", R"({"params":null,"id":"b"})"},
      {R"({"params":{"arguments":"text"},"method":{"deep":[1]}})",
       R"({"params":{"arguments":null},"method":{"deep":[1]}})"},
      {R"({"id":1,"junk":)" + big + "}", R"({"id":1})"},
      {"[1,2]", "null"},
      {"7", "null"},
      {R"({"id":1,"x":[1,}})", "jsonx: unexpected delimiter '}'"},
      {R"({"id":1} x)", "jsonx: unexpected data after the JSON document"},
  };
  for (const auto& tc : cases) {
    std::size_t decoded = 0;
    Result<Value> kept = DecodeKeeping(tc.doc, kKeep, &decoded);
    Result<Value> whole = Decode(tc.doc);
    ASSERT_EQ(kept.ok(), whole.ok()) << tc.doc;
    if (!kept.ok()) {
      EXPECT_EQ(kept.error().Text(), whole.error().Text()) << tc.doc;
      // Checked against the table as well as against Decode, so a change of wording in both
      // functions at once is still noticed.
      EXPECT_EQ(kept.error().Text(), tc.want) << tc.doc;
      continue;
    }
    EXPECT_EQ(encode(*kept), tc.want) << tc.doc;
    // The count covers the whole document, including the members left out. It must therefore equal
    // DecodedSize of the full text and not the size of the few members kept.
    EXPECT_EQ(decoded, DecodedSize(tc.doc)) << tc.doc;
  }
}

TEST(Decode, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud800")", kFFFD},  // lone high surrogate
      {R"("\udc00")", kFFFD},  // lone low surrogate
      {R"("\ud800x")", kFFFD + "x"},
      {R"("\ud800\u0041")", kFFFD + "A"},  // the next escape is read for itself
      {R"("\ud800\ud800\udc00")", kFFFD + "\U00010000"},
      {"\"a\xFF"
       "b\"",
       "a" + kFFFD + "b"},  // invalid bytes: one U+FFFD each
      {"\"\xE2\x82\"", kFFFD + kFFFD},
      {"\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},
      {"\"\u00E9\U0001F600\"", "\u00E9\U0001F600"},
      {R"("\u0000")", std::string("\0", 1)},
      // Escapes among long runs: the text is sized at the first one and grows past that hint.
      {R"("a\"b\\c\/d\n")", "a\"b\\c/d\n"},
      {"\"" + std::string(40, 'q') + "\\t" + std::string(40, 'r') + "\\u00e9\"",
       std::string(40, 'q') + "\t" + std::string(40, 'r') + "\u00E9"},
      {R"("\ud83d\ude00\ud83d\ude00\ud83d\ude00")", "\U0001F600\U0001F600\U0001F600"},
      {"\"\\n\xFF\xFF\xFF\xFF\"", "\n" + kFFFD + kFFFD + kFFFD + kFFFD},
  };
  for (const Case& c : cases) {
    Value v = decode(c.in);
    // Fatal because the pointer is dereferenced next. It also stops the test when decoding failed,
    // as the helper then returns null, which is not a string.
    ASSERT_NE(v.AsString(), nullptr) << c.in;
    EXPECT_EQ(*v.AsString(), c.out) << c.in;
  }
}

TEST(Decode, Errors) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"", "jsonx: unexpected end of JSON input"},
      {"   ", "jsonx: unexpected end of JSON input"},
      {"[1,", "jsonx: unexpected end of JSON input"},
      {"{\"a\"", "jsonx: unexpected end of JSON input"},
      {"\"abc", "jsonx: unexpected end of JSON input"},
      {"tru", "jsonx: unexpected end of JSON input"},
      {"-", "jsonx: unexpected end of JSON input"},
      {"{} x", "jsonx: unexpected data after the JSON document"},
      {"[1] [2]", "jsonx: unexpected data after the JSON document"},
      {"01", "jsonx: unexpected data after the JSON document"},
      {"1 2", "jsonx: unexpected data after the JSON document"},
      {"{\"a\":1}}", "jsonx: unexpected data after the JSON document"},
      {"{1:2}", "jsonx: object key 1 is not a string"},
      {"{true:2}", "jsonx: object key true is not a string"},
      {"{\"a\":1,null:2}", "jsonx: object key null is not a string"},
      {"{[]:1}", "jsonx: object key [ is not a string"},
      {"[1,]", "jsonx: unexpected delimiter ']'"},
      {"]", "jsonx: unexpected delimiter ']'"},
      {"{\"a\":}", "jsonx: unexpected delimiter '}'"},
      {"{\"a\":1,}", "jsonx: unexpected delimiter '}'"},
      {"x", R"(jsonx: invalid character "x" looking for beginning of value at offset 0)"},
      {"[1 2]", R"(jsonx: invalid character "2" after array element at offset 3)"},
      {"{\"a\" 1}", R"(jsonx: invalid character "1" after object key at offset 5)"},
      {"{\"a\":1 \"b\":2}", R"(jsonx: invalid character "\"" after object value at offset 7)"},
      {"[,1]", R"(jsonx: invalid character "," looking for beginning of value at offset 1)"},
      {"nul1", R"(jsonx: invalid character "1" in literal null at offset 3)"},
      {"True", R"(jsonx: invalid character "T" looking for beginning of value at offset 0)"},
      {"1.", "jsonx: unexpected end of JSON input"},
      {"1.e5", R"(jsonx: invalid character "e" in numeric literal at offset 2)"},
      {"-a", R"(jsonx: invalid character "a" in numeric literal at offset 1)"},
      {"+1", R"(jsonx: invalid character "+" looking for beginning of value at offset 0)"},
      {".5", R"(jsonx: invalid character "." looking for beginning of value at offset 0)"},
      {"1e+", "jsonx: unexpected end of JSON input"},
      {"\"a\nb\"", R"(jsonx: invalid character "\n" in string literal at offset 2)"},
      {"\"a\tb\"", R"(jsonx: invalid character "\t" in string literal at offset 2)"},
      {R"("\x")", R"(jsonx: invalid character "x" in string escape at offset 2)"},
      {R"("\u12G4")", R"(jsonx: invalid \u escape in string literal at offset 1)"},
      {R"("\u12)", "jsonx: unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", R"(jsonx: invalid character "\ufeff" looking for beginning of value at offset 0)"},
      {"NaN", R"(jsonx: invalid character "N" looking for beginning of value at offset 0)"},
  };
  for (const Case& c : cases) {
    Result<Value> r = Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // The whole text is compared, so the wording, the quoting of the character and the offset are
    // all fixed by this table.
    EXPECT_EQ(r.error().Text(), c.error) << c.in;
  }
}

TEST(Decode, Objects) {
  // White space after the value is not trailing data, so this document is accepted.
  EXPECT_TRUE(DecodeObject("{\"a\":1} \n").ok());
  // Valid JSON of the wrong kind has its own message, while broken text keeps the decoder's, as
  // the second half of the test shows.
  Result<Object> arr = DecodeObject("[1]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().Text(), "jsonx: the document is not a JSON object");
  Result<Object> bad = DecodeObject("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "jsonx: unexpected end of JSON input");
}

TEST(Decode, FirstValueOnly) {
  struct Case {
    std::string in, compact;
  };
  // The trailing text here would make Decode fail. DecodeFirst stops where the first value ends;
  // for 12abc that is the first byte that cannot continue the number.
  const Case cases[] = {
      {"{\"pid\":12} trailing garbage", "{\"pid\":12}"},
      {"{\"a\":1}{\"b\":2}", "{\"a\":1}"},
      {"12abc", "12"},
      {" [1]]", "[1]"},
      {"\"s\"\x01", "\"s\""},
  };
  for (const Case& c : cases) {
    Result<Value> r = DecodeFirst(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(encode(*r), c.compact);
  }
  // The first value itself must be whole.
  EXPECT_FALSE(DecodeFirst("{\"pid\":").ok());
  // Empty input has no first value, so it is an error and not a null.
  EXPECT_FALSE(DecodeFirst("").ok());
}

// nested(2, "[", "", "]") gives [[]]. The opening and closing parts may be longer than one
// character, which lets the same helper nest objects.
std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Decode, DepthLimit) {
  struct Shape {
    std::string open, inner, close;
  };
  // An object member needs a value, hence the inner 0; the innermost list may stay empty. The
  // scalar does not add a level, so both shapes are exactly as deep as the count asked for.
  for (const Shape& s : {Shape{"[", "", "]"}, Shape{"{\"k\":", "0", "}"}}) {
    SCOPED_TRACE(s.open);
    std::string deepest = nested(kMaxDepth, s.open, s.inner, s.close);
    Result<Value> ok = Decode(deepest);
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    // Encoding, cloning and freeing the deepest document all work too.
    Result<std::string> back = Encode(*ok, "");
    // Fatal, because the text is dereferenced on the next line.
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, deepest);
    Value copy = Clone(*ok);
    EXPECT_EQ(encode(copy), deepest);

    // One level more than the deepest accepted document. The offset in the message is that of the
    // opener that goes too deep: 10000 openers come before it, at one byte each for [ and five
    // bytes each for {"k":, so 10000 for lists and 50000 for objects.
    Result<Value> too_deep = Decode(nested(kMaxDepth + 1, s.open, s.inner, s.close));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().Text(),
              fmt::format("jsonx: nesting deeper than 10000 levels at offset {}", kMaxDepth * s.open.size()));
  }
  // Hostile input: an error, not a crash.
  Result<Value> hostile = Decode(std::string(1000000, '['));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().Text(), "jsonx: nesting deeper than 10000 levels at offset 10000");
}

// Lists and objects are allocated at their size: a document of many small members holds about
// what its values take (40 bytes each), never the slack of growing by doubling on top. The input
// holds a few more than 2^17 zeros, where doubling would hold twice as many.
TEST(Decode, HoldsASmallMultipleOfItsInput) {
  // 262,144 + 512 = 262,656 bytes. A zero and its comma take two bytes, so the list holds about
  // 131,300 zeros, just past 2^17 = 131,072. At 40 bytes each that is 20 times the input, under
  // the limit of 30. Capacity doubled to 2^18 items would take about 40 times and fail.
  constexpr std::size_t kInput = (2u << 17) + 512;
  // Adds items, each with a comma, while there is room for one more, then a last one without a
  // comma. The text ends at kInput bytes give or take about one item, so the ratios below compare
  // inputs of nearly the same size.
  auto repeated = [](std::string open, std::string_view item, std::string close) {
    std::string s = std::move(open);
    while (s.size() + item.size() + 1 + close.size() < kInput) (s += item) += ',';
    s += item;
    return s + close;
  };
  struct Case {
    const char* name;
    std::string doc;
    double most;  // times the input
  } cases[] = {
      {"a list of zeros", repeated("[", "0", "]"), 30},
      {"a member holding a list of zeros", repeated(R"({"x":[)", "0", "]}"), 30},
      {"a list of empty lists", repeated("[", "[]", "]"), 48},
      {"one long string", "\"" + std::string(kInput - 2, 'a') + "\"", 3},
  };
  for (const auto& tc : cases) {
    // The assertion sits in a lambda, so a failure leaves only the lambda, not the test. The
    // decoded result is a temporary that is built and freed inside the measured span.
    auto peak = testkit::PeakBytesDuring([&] { ASSERT_TRUE(Decode(tc.doc).ok()) << tc.name; });
    if (!peak) GTEST_SKIP() << "the kernel does not reset the peak";
    EXPECT_LE(static_cast<double>(*peak), tc.most * static_cast<double>(tc.doc.size()))
        << tc.name << ": " << *peak / 1024 << " KiB for " << tc.doc.size() / 1024 << " KiB";
  }
}

// DecodedSize tells a caller what a document would cost before it is decoded: never less than the
// decoding holds at its peak, and not so much more that a document that fits is turned away.
TEST(DecodedSize, BoundsWhatDecodingHolds) {
  constexpr std::size_t kInput = std::size_t{512} << 10;
  // Fills up to about kInput bytes with copies of item, putting the comma after every copy but the
  // last. The opening and closing parts may be whole frames, as in the request case.
  auto repeated = [](std::string open, std::string_view item, std::string close) {
    std::string s = std::move(open);
    while (s.size() + item.size() + 1 + close.size() < kInput) (s += item) += ',';
    s += item;
    return s + close;
  };
  std::string members = "{";
  // Gives {"k0":0,"k1":1,...} until the text reaches kInput. The keys all differ, so no member is
  // merged away and the object really grows to that many entries.
  for (int i = 0; members.size() < kInput; ++i) members += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  members += "}";
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"a list of zeros", repeated("[", "0", "]")},
      {"a list of empty lists", repeated("[", "[]", "]")},
      {"a list of empty objects", repeated("[", "{}", "]")},
      {"an object of many members", members},
      {"a list of long numbers", repeated("[", "12345678901234567890", "]")},
      {"a list of strings", repeated("[", R"("a string of some thirty bytes")", "]")},
      {"one long string", "\"" + std::string(kInput - 2, 'a') + "\""},
      {"a request around a list",
       repeated(R"({"jsonrpc":"2.0","id":1,"params":{"arguments":{"x":[)", "0", "]}}}")},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones and shadow memory come on top of every allocation.
  constexpr double kOverhead = 2;
#else
  // The factor loosens only the first of the two checks below. The second compares the estimate
  // with a multiple of the peak, and extra allocation overhead makes that one easier to meet.
  constexpr double kOverhead = 1;
#endif
  for (const auto& tc : cases) {
    const auto estimate = static_cast<double>(DecodedSize(tc.doc));
    auto peak = testkit::PeakBytesDuring([&] { ASSERT_TRUE(Decode(tc.doc).ok()) << tc.name; });
    if (!peak) GTEST_SKIP() << "the kernel does not reset the peak";
    // Resident memory is counted in pages.
    const double slack = 256 << 10;
    // The estimate must not be too low: the measured peak may exceed it by no more than the slack
    // of 256 KiB.
    EXPECT_LE(static_cast<double>(*peak), kOverhead * estimate + slack)
        << tc.name << ": " << *peak / 1024 << " KiB, estimated " << estimate / 1024;
    // Nor may it be too high: at most three times the real peak, plus the same slack. Raising the
    // estimate to satisfy the check above can break this one.
    EXPECT_LE(estimate, 3 * static_cast<double>(*peak) + slack)
        << tc.name << ": " << *peak / 1024 << " KiB, estimated " << estimate / 1024;
  }
  // The exact ends of the scale: no text costs nothing, and a lone scalar costs the Value itself
  // with no heap storage added.
  EXPECT_EQ(DecodedSize(""), 0u);
  EXPECT_EQ(DecodedSize("0"), sizeof(Value));
}

TEST(Check, RefusesWhatDecodeRefuses) {
  for (std::string_view doc :
       {R"({"a":[1,2,{"b":"c"}]})", "\"x\"", "[1,2", R"({"a":1}x)", "{\"a\" 1}", "", "[1,]"}) {
    Status checked = Check(doc);
    auto decoded = Decode(doc);
    EXPECT_EQ(checked.ok(), decoded.ok()) << doc;
    if (!decoded.ok()) {
      // The expectation above is not fatal, so checked may still be ok here. The conditional then
      // compares an empty string and avoids reading an error that is not there.
      EXPECT_EQ(checked.ok() ? "" : checked.error().Text(), decoded.error().Text()) << doc;
    }
  }
  // The depth limit is the same for both functions, although Check builds no tree that could
  // become too deep to free.
  const std::string deep = nested(kMaxDepth + 1, "[", "", "]");
  EXPECT_EQ(Check(deep).error().Text(), Decode(deep).error().Text());
  // Nothing is built: 4 MiB of zeros, which decode to some 80 MiB, cost next to nothing.
  std::string zeros = "[0";
  while (zeros.size() < (std::size_t{4} << 20)) zeros += ",0";
  zeros += "]";
  auto peak = testkit::PeakBytesDuring([&] { EXPECT_TRUE(Check(zeros).ok()); });
  // Without a measurement only this bound is left out; the comparisons above have already run and
  // still count, so the test is not skipped.
  if (peak) {
    EXPECT_LE(*peak, std::size_t{1} << 20) << *peak / 1024 << " KiB";
  }
}

// Check, DecodedSize and the members DecodeKeeping leaves out go through the checking scan: it
// refuses what the decoder refuses, with the decoder's words, and counts what the decoder counts,
// up to the error of a refused document too. Its fast paths (runs of one-digit numbers and empty
// containers, escapes in a row, text sixteen bytes at a time) and their edges, bare and inside a
// request.
TEST(Check, ScanAgreesWithTheDecoder) {
  // The list has n copies of item followed by last, so list("0", 2, "01") gives [0,0,01]. An empty
  // last means one more copy of item, not a trailing comma, which is why the trailing comma case
  // is written out by hand.
  auto list = [](std::string_view item, int n, std::string_view last = "") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) (s += item) += ',';
    s += last.empty() ? item : last;
    return s + "]";
  };
  auto text = [](std::string_view unit, int n) {
    std::string s = "\"";
    for (int i = 0; i < n; ++i) s += unit;
    return s + "\"";
  };
  // Hides the function of the same name outside this test. This one nests lists only and takes the
  // inner text as its last argument.
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // Lists and objects in turn, deeper than the 64 levels the scan keeps in one word.
  std::string open_kinds, close_kinds;
  // Each round opens a list and an object in it, so a hundred rounds make 200 levels. The
  // innermost container is an object, so the closing text begins with a brace and alternates from
  // there.
  for (int i = 0; i < 100; ++i) {
    open_kinds += R"([{"a":)";
    close_kinds += "}]";
  }
  std::string crossed = close_kinds;
  // Braces stand at the even places of the closing text, so place 60 is one and a bracket there is
  // a mismatch. Sixty closers have been read by then and 140 levels are still open, more than one
  // word of 64 can describe. The error therefore depends on the kinds stored beyond that word.
  crossed[2 * 30] = ']';  // the object 70 levels down closed as a list
  struct Case {
    std::string name, doc;
  };
  // The cases carry no verdict, since the loop at the end takes it from the reference check.
  // Several are valid and sit next to broken neighbours, to catch a fast path that accepts too
  // much as well as one that refuses too much.
  std::vector<Case> cases = {
      {"one-digit numbers", list("0,1,2,3,4,5,6,7,8,9", 100)},
      {"two commas", list("0", 50, ",0")},
      {"a comma before the end", list("0", 50) + "x"},
      {"a trailing comma", "[0,0,0,0,]"},
      {"a leading zero after one-digit numbers", list("0", 50, "01")},
      {"a leading zero among them", "[0,0,00,0]"},
      {"numbers that go on", list("0", 20, "1.5,2e3,-1,-0,0.0e+0,0")},
      {"a fraction without digits", list("0", 20, "1.")},
      {"an exponent without digits", list("0", 20, "1e+")},
      {"a lone minus", list("0", 20, "-")},
      {"long numbers, counted", list("0", 20, "1234567890123456789,123456789012345,1234567890123456")},
      {"a list left open", "[0,0,0,0"},
      {"a list left open after a comma", "[0,0,0,0,"},
      {"a list closed by a brace", "[0,0,0,0}"},
      {"white space between", "[ 0 ,0, 0 ,\n0\t,\r0 ]"},
      {"empty containers", list("{},[]", 100)},
      {"an empty object opened and not closed", list("{}", 50, "{]")},
      {"an empty list closed by a brace", list("{}", 50, "[}")},
      {"two empty objects without a comma", list("{}", 50, "{}{}")},
      {"empty objects with space", "[{} ,{}, {} ,{ }]"},
      {"empty objects left open", "[{},{},{},"},
      {"nesting at the depth limit", nested(kMaxDepth, "")},
      {"nesting past the depth limit", nested(kMaxDepth + 1, "")},
      {"lists and objects in turn", open_kinds + "0" + close_kinds},
      {"an object closed as a list 70 levels down", open_kinds + "0" + crossed},
      {"escapes in a row", text("\\u00e9", 500)},
      {"every escape", text(R"(\"\\\/\b\f\n\r\t\u00E9\uABCD)", 20)},
      {"surrogates, paired and not", text(R"(\ud83d\ude00\ud800\udc00x\ud800\udfff\udc00)", 10)},
      {"an escape short of hex digits", text("\\u00e9", 50) + R"("\u00e")"},
      {"an escape with a bad hex digit", R"(")" + std::string(40, 'a') + R"(\u00g9")"},
      {"an unknown escape", text("\\u00e9", 50).insert(7, "\\x")},
      {"a backslash at the end", "\"" + std::string(40, 'a') + "\\u00e9\\"},
      {"an escape cut at the end", "\"" + std::string(30, 'a') + "\\u00e"},
      {"a backslash last", "\"\\"},
      {"invalid UTF-8",
       "\"a\xFF"
       "b\xC3\"" +
           std::string(40, '\x80') + "\xE2\x82\""},
      {"DEL and every byte from 0x20",
       [] {
         std::string s = "\"";
         // The counter is an int because a char could not reach 0x100 and the loop would not end.
         // The quote and the backslash are left out as they would end the string or start an
         // escape. From 0x80 up, no byte is followed by one that completes a sequence, so all of
         // those count as invalid UTF-8.
         for (int c = 0x20; c < 0x100; ++c)
           if (c != '"' && c != '\\') s += static_cast<char>(c);
         return s + "\"";
       }()},
      {"a string left open", "\"" + std::string(100, 'a')},
      {"a string of 15 bytes", text("a", 15)},
      {"a string of 16 bytes", text("a", 16)},
      {"keys", R"({"k":0,"a key longer than fifteen":{},"\u00e9":[],"":"v"})"},
      {"a key without its colon", R"({"k" 0})"},
      {"a comma before the brace", R"({"k":0,})"},
      {"a key that is a number", R"({0:1})"},
      {"members without a comma", R"({"k":0 "j":1})"},
      {"words", "[true,false,null]"},
      {"a word cut short", "[tru]"},
      {"a word at the end", "[nul"},
      {"a word that goes on", "[falsey]"},
      {"nothing", ""},
      {"white space", " \n\t "},
      {"two values", "0 0"},
      {"data after a list", "[0] x"},
  };
  // Items among numbers, where the scan takes thirty-two bytes at a time: at every place in a block.
  for (const char* item : {"01", "00", "", "1.5", "-1", "1e5", " 1", "a", "10", "0", "{}", "123456789012345",
                           "1234567890123456", "12345678901234567890"}) {
    // Each "0," takes two bytes, so the item starts at offset 1 + 2 * before, from 3 to 67. That
    // moves it across two stretches of thirty-two bytes, and the forty zeros after it leave enough
    // text for the scan to meet full blocks again.
    for (int before = 1; before <= 33; ++before) {
      std::string doc = "[";
      for (int i = 0; i < before; ++i) doc += "0,";
      // The empty item leaves two commas in a row, which must be refused wherever in a block they
      // fall.
      doc += item;
      for (int i = 0; i < 40; ++i) doc += ",0";
      cases.push_back({fmt::format("the item {} after {} one-digit numbers", item, before), doc + "]"});
    }
  }
  for (const char* empty : {"{}", "[]"}) {
    // The insert turns [{},...,0] into [0,{},...,0], so the run starts after a number. The depths
    // add up to the limit exactly: kMaxDepth - 2 lists outside, one for the list itself and one
    // for each empty container in it.
    cases.push_back({fmt::format("a run of {} at the depth limit", empty),
                     nested(kMaxDepth - 2, list(empty, 12, "0").insert(1, "0,"))});
    // One more list outside puts the empty containers at kMaxDepth + 1. They hold nothing, yet
    // opening them is already too deep, and a fast path over a run of them has to notice that.
    cases.push_back({fmt::format("a run of {} past the depth limit", empty),
                     nested(kMaxDepth - 1, list(empty, 12, "0").insert(1, "0,"))});
  }
  for (const char* item : {"{]", "[}", "", "{ }", "[]", "{}{}", "0", "{", "}"}) {
    // Three bytes per "{}," move the item in steps of three, from offset 6 to 21, so a pair such
    // as {] is met at different positions within a block.
    for (int before = 1; before <= 6; ++before) {
      std::string doc = "[0,";
      for (int i = 0; i < before; ++i) doc += "{},";
      doc += item;
      for (int i = 0; i < 12; ++i) doc += ",{}";
      cases.push_back({fmt::format("the item {} after {} empty objects", item, before), doc + "]"});
    }
  }
  cases.push_back({"numbers of several digits", list("123,45,6789,1000000,0,99999999999999", 30)});
  // Every byte that stops text, at and around the scan's 16 and 32 byte blocks.
  for (int at : {0, 1, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48, 63, 64}) {
    // The forty bytes that follow are longer than a block of 32, so the scan has to pick up long
    // text again after the stop.
    const std::string before(static_cast<std::size_t>(at), 'a'), after(40, 'b');
    cases.push_back({fmt::format("an escape after {} bytes", at), "\"" + before + "\\n" + after + "\""});
    cases.push_back({fmt::format("the quote after {} bytes", at), "[\"" + before + "\",0]"});
    cases.push_back(
        {fmt::format("a control character after {} bytes", at), "\"" + before + "\x1f" + after + "\""});
    cases.push_back(
        {fmt::format("a non-ASCII byte after {} bytes", at), "\"" + before + "\xC3\xA9" + after + "\""});
    // No closing quote: the input ends inside the text, and a block read must not go past it.
    cases.push_back({fmt::format("the end after {} bytes", at), "\"" + before});
  }
  // In the request built below, x is not listed, so its value is left out and takes the scanning
  // path, while id and name around it are decoded normally.
  static constexpr Keep kParams[] = {{"name"}};
  static constexpr Keep kShell[] = {{"id"}, {"params", kParams}};
  for (const Case& tc : cases) {
    // Each case runs alone and as the value of x. Inside the request the scan starts at another
    // offset and must hand back to the decoder at the right byte, and text that was complete alone
    // is followed by two braces.
    for (const std::string& doc : {tc.doc, R"({"id":1,"params":{"name":"n","x":)" + tc.doc + "}}"}) {
      SCOPED_TRACE(tc.name + (doc == tc.doc ? "" : ", inside a request"));
      // The reference result: the same verdict and size, worked out without the scan. It is itself
      // compared with Decode on the next line, so an error in the reference does not silently
      // become the expected answer.
      const detail::Checked want = detail::checkWithoutScan(doc);
      ASSERT_EQ(want.status.ok(), Decode(doc).ok());
      const Status checked = Check(doc);
      ASSERT_EQ(checked.ok(), want.status.ok());
      if (!want.status.ok()) {
        EXPECT_EQ(checked.error().Text(), want.status.error().Text());
      }
      // Compared for refused documents too, so the scan has to stop counting at the same point as
      // the reference and not merely report the same error.
      EXPECT_EQ(DecodedSize(doc), want.size);
      std::size_t counted = 0;
      const Result<Value> kept = DecodeKeeping(doc, kShell, &counted);
      ASSERT_EQ(kept.ok(), want.status.ok());
      if (!want.status.ok()) {
        EXPECT_EQ(kept.error().Text(), want.status.error().Text());
      }
      EXPECT_EQ(counted, want.size);
    }
  }
}

TEST(Encode, IndentedGolden) {
  Object o = NewObject();
  // Puts an empty object inside a filled list. The filled list spreads over lines, but empty
  // containers stay together as {} and [] even when indented.
  o.Set("a", List{1, NewObject()});
  o.Set("b", List{});
  EXPECT_EQ(encode(o, "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": []\n"
            "}");
  EXPECT_EQ(encode(o), R"({"a":[1,{}],"b":[]})");
  // Decoded text encodes the same way.
  EXPECT_EQ(encode(decode(R"({"a":[1,{}],"b":[]})"), "  "), encode(o, "  "));
}

TEST(Encode, Kinds) {
  Object nested = NewObject();
  nested.Set("x", Value());
  struct Case {
    std::string name;
    Value v;
    std::string compact, indented;
  };
  // A double of negative zero prints 0, unlike the decoded text -0, which keeps its sign. Maps are
  // written in byte order of their keys, so B (0x42) comes before a (0x61) and é (0xC3 ...) comes
  // last, where an Object keeps insertion order. The smallest 64-bit integer is written as a
  // subtraction because its digits without the sign do not fit the signed type.
  const Case cases[] = {
      {"none", Value(), "null", "null"},
      {"bool", true, "true", "true"},
      {"float", 0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {"NaN", kNaN, "null", "null"},
      {"infinity", -kInf, "null", "null"},
      {"negative zero", -0.0, "0", "0"},
      {"1e21", 1e21, "1e+21", "1e+21"},
      {"integer", std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808", "-9223372036854775808"},
      {"int", 42, "42", "42"},
      {"string", "x\"y", R"("x\"y")", R"("x\"y")"},
      {"absent object", Object(), "null", "null"},
      {"string list", StringList{"a", "b"}, R"(["a","b"])", "[\n  \"a\",\n  \"b\"\n]"},
      {"empty string list", StringList{}, "[]", "[]"},
      {"string map", StringMap{{"b", "2"}, {"a", "1"}, {"\u00E9", "3"}, {"B", "0"}},
       R"({"B":"0","a":"1","b":"2","é":"3"})",
       "{\n  \"B\": \"0\",\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"é\": \"3\"\n}"},
      {"value map", ValueMap{{"z", List{}}, {"m", nested}}, R"({"m":{"x":null},"z":[]})",
       "{\n  \"m\": {\n    \"x\": null\n  },\n  \"z\": []\n}"},
      {"empty value map", ValueMap{}, "{}", "{}"},
      {"nan in object",
       [] {
         Object o = NewObject();
         o.Set("n", kNaN);
         return Value(o);
       }(),
       R"({"n":null})", "{\n  \"n\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.v), c.compact);
    EXPECT_EQ(encode(c.v, "  "), c.indented);
  }
}

TEST(Encode, Strings) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two because a C++ hex escape takes every hex digit that follows: in
  // "\xFFb" the b would belong to the escape. The string that starts with a zero byte is given its
  // length, 4, as it would otherwise end at once.
  const Case cases[] = {
      {"\x1F\u2028<", "\"\\u001f\u2028<\""},
      {"<>&", "\"<>&\""},
      {"\u2029\u007F", "\"\u2029\u007F\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1b", 4), R"("\u0000\u0001\u000b\u001b")"},
      {"/", "\"/\""},
      {"a\xFF"
       "b",
       "\"a" + kFFFD + "b\""},
      {"\xE2\x82", "\"" + kFFFD + kFFFD + "\""},
      {"\xC0\x80", "\"" + kFFFD + kFFFD + "\""},
      {"\xED\xA0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\""},
      {"\u00E9\U0001F600\uFFFD", "\"\u00E9\U0001F600\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.in), c.out) << c.in;
    // Keys follow the same rule.
    Object o = NewObject();
    // The same text as a key, to show that keys are escaped and repaired like values.
    o.Set(c.in, 1);
    EXPECT_EQ(encode(o), "{" + c.out + ":1}") << c.in;
  }
}

// Printed lines escape DEL and the C1 controls; files keep them as they are. Both read back as
// the same values.
TEST(EncodeLine, EscapesDelAndC1ForTerminals) {
  struct Case {
    const char* name;
    std::string in;
    std::string file;  // what Encode writes
    std::string line;  // what EncodeLine writes
  };
  // U+009B is C2 9B in UTF-8 and U+00A0 is C2 A0, so the lead byte alone does not decide; the
  // second byte must lie in 80 to 9F. In E2 C2 9B the E2 is broken off and becomes one U+FFFD, and
  // the scan must still see the C2 9B after it as a control character.
  const Case cases[] = {
      {"DEL and an 8-bit CSI", "a\u007F\u009B[2Jb", "\"a\u007F\u009B[2Jb\"", R"("a\u007f\u009b[2Jb")"},
      {"the C1 range's ends", "\u0080\u009F", "\"\u0080\u009F\"", R"("\u0080\u009f")"},
      {"just outside it", "~\u00A0\u00C2\u0100", "\"~\u00A0\u00C2\u0100\"", "\"~\u00A0\u00C2\u0100\""},
      {"C0 as before", "\x1b[31m", R"("\u001b[31m")", R"("\u001b[31m")"},
      {"invalid UTF-8 before a C1", "\xE2\xC2\x9B", "\"" + kFFFD + "\xC2\x9B\"", "\"" + kFFFD + R"(\u009b")"},
      {"a lone C2", "\xC2", "\"" + kFFFD + "\"", "\"" + kFFFD + "\""},
      {"nothing to escape", "plain \u00E9", "\"plain \u00E9\"", "\"plain \u00E9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object o = NewObject();
    // Used as key and as value, so one line shows both being escaped.
    o.Set(c.in, c.in);
    EXPECT_EQ(encode(o), "{" + c.file + ":" + c.file + "}");
    Result<std::string> line = EncodeLine(o);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "{" + c.line + ":" + c.line + "}");
    // The same text made from the file form's bytes, as a relayed answer gets it.
    std::string buf;
    // The argument is a temporary that lives until the end of this statement. The result is copied
    // into a string within the same statement, so the comparison does not rely on the temporary or
    // on later use of buf.
    EXPECT_EQ(std::string(LineForm(encode(o), buf)), *line);
    // Read back, the line holds the values the file holds.
    Result<Object> back = DecodeObject(*line);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(encode(*back), encode(o));
  }
}

TEST(Encode, CycleIsAnError) {
  Object o = NewObject();
  // The handle stored in the object refers to the object itself, so the tree has no end. The
  // encoder has no separate search for cycles to rely on here: the walk is stopped by the depth
  // limit, as the message shows.
  o.Set("self", o);
  Result<std::string> r = Encode(o, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "jsonx: cannot encode a value nested deeper than 10000 levels");
  o.Delete("self");  // break the cycle so the object is freed
}

// The text of a value written into a frame of the caller's: what Encode writes, with the open
// containers around it counting toward the depth limit.
TEST(Encode, AppendedInsideOpenContainers) {
  Value two_deep = decode(R"({"a":[1,"x"]})");
  struct Case {
    Value v;
    // The number of containers the caller has already opened. The object and the list in two_deep
    // add two, so kMaxDepth - 2 just fits and kMaxDepth - 1 ends one level too deep.
    int depth;
    bool ok;
  } cases[] = {
      {two_deep, 0, true},
      {two_deep, kMaxDepth - 2, true},
      {two_deep, kMaxDepth - 1, false},
      {Value("s\"\n"), kMaxDepth, true},  // scalars open nothing
      {NewObject(), kMaxDepth, true},     // nor do empty containers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // Starts with text already in it, to show that encoding appends and leaves what the caller
    // wrote before. What out holds after a failure is not checked.
    std::string out = "prefix ";
    Status st = AppendEncoded(out, c.v, c.depth);
    EXPECT_EQ(st.ok(), c.ok);
    if (st.ok()) {
      EXPECT_EQ(out, "prefix " + encode(c.v));
    } else {
      EXPECT_EQ(st.error().Text(), "jsonx: cannot encode a value nested deeper than 10000 levels");
    }
  }
}

TEST(FormatNumber, EcmaScript) {
  struct Case {
    double in;
    std::string out;
  };
  // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range. The digits are the fewest that read back as the same double: 2^63 - 1 rounds to 2^63,
  // whose shortest digits are 9223372036854776, and zeros fill the remaining three places.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {9.999999999999999e-7, "0.000001"},  // the same double as 1e-6
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {9223372036854775807.0, "9223372036854776000"},
      {0.00001234, "0.00001234"},
      {-1e-6, "-0.000001"},
      {1.25e22, "1.25e+22"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.in), c.out) << c.in;
}

TEST(Convert, EveryKind) {
  Object obj = NewObject();
  obj.Set("a", 1);
  struct Case {
    std::string name;
    Value v;
    double number;
    std::string text;
    bool truthy;
  };
  // A list converts through its text: [] gives "" and then 0, ["7"] gives 7, and [1,2] gives
  // "1,2", which is no number. Null and absent objects inside a list become empty text, though
  // alone they read "null". Integers keep exact text where the double rounds, as for 2^63 - 1. The
  // typed lists and maps convert like objects.
  const Case cases[] = {
      {"none", Value(), 0, "null", false},
      {"true", true, 1, "true", true},
      {"false", false, 0, "false", false},
      {"number text 1.50", number("1.50"), 1.5, "1.5", true},
      {"number text 1e2", number("1e2"), 100, "100", true},
      {"number text 0", number("0"), 0, "0", false},
      {"number text -0.0", number("-0.0"), -0.0, "0", false},
      {"number text 1e-400", number("1e-400"), 0, "0", false},
      {"number text 1e400", number("1e400"), kInf, "null", true},
      {"number text 12.0", number("12.0"), 12, "12", true},
      {"float", 2.5, 2.5, "2.5", true},
      {"float zero", 0.0, 0, "0", false},
      {"float NaN", kNaN, kNaN, "null", false},
      {"float infinity", kInf, kInf, "null", true},
      {"integer", 42, 42, "42", true},
      {"negative integer", std::int64_t{-7}, -7, "-7", true},
      {"integer zero", 0, 0, "0", false},
      {"integer 2^63-1", std::int64_t{9223372036854775807}, 9223372036854775807.0, "9223372036854775807",
       true},
      {"string", " 12 ", 12, " 12 ", true},
      {"string 0x1F", "0x1F", 31, "0x1F", true},
      {"string 0", "0", 0, "0", true},
      {"empty string", "", 0, "", false},
      {"string word", "abc", kNaN, "abc", true},
      {"empty list", List{}, 0, "", true},
      {"list of one string", List{"7"}, 7, "7", true},
      {"list of two", List{1, 2}, kNaN, "1,2", true},
      {"nested list", List{1, Value(), "x", List{2, 3}}, kNaN, "1,,x,2,3", true},
      {"nested empty lists", List{List{}, 1, List{}, List{List{}}}, kNaN, ",1,,", true},
      {"list of an empty list", List{List{}}, 0, "", true},
      {"list with an absent object", List{Object(), 1}, kNaN, ",1", true},
      {"list with an object", List{obj}, kNaN, "[object Object]", true},
      {"object", obj, kNaN, "[object Object]", true},
      {"empty object", NewObject(), kNaN, "[object Object]", true},
      {"absent object", Object(), 0, "null", false},
      {"string list", StringList{"1"}, kNaN, "[object Object]", true},
      {"value map", ValueMap{}, kNaN, "[object Object]", true},
      {"string map", StringMap{}, kNaN, "[object Object]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double n = ToNumber(c.v, true);
    // NaN is not equal to itself, so an equality check could not pass for these rows.
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(n)) << n;
    } else {
      EXPECT_EQ(n, c.number);
      // Needed for -0.0, which compares equal to 0 and would otherwise pass with the wrong sign.
      EXPECT_EQ(std::signbit(n), std::signbit(c.number));
    }
    EXPECT_EQ(ToString(c.v), c.text);
    EXPECT_EQ(Truthy(c.v), c.truthy);
  }
  // With false as the second argument the result is NaN, even for a Value of 5, whereas null with
  // true gives 0.
  EXPECT_TRUE(std::isnan(ToNumber(Value(), false)));
  EXPECT_TRUE(std::isnan(ToNumber(Value(5), false)));
}

TEST(Number, ValidatesTheLiteral) {
  for (std::string_view ok : {"0", "-0", "1.50", "1e400", "-12.5E-3", "10"}) {
    Result<Value> r = Number(ok);
    ASSERT_TRUE(r.ok()) << ok;
    // An accepted literal is encoded with the spelling it came in, so 1.50 does not become 1.5.
    EXPECT_EQ(encode(*r), ok);
  }
  // The whole argument has to be the number. "1 " fails here although Decode would accept the
  // space, and forms that C++ or JavaScript can read, such as 0x1F or .5, are refused too.
  for (std::string_view bad : {"", "01", "+1", ".5", "5.", "1e", "0x1F", "NaN", "1 ", "--1"}) {
    Result<Value> r = Number(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(Number("1 ").error().Text(), R"(jsonx: "1 " is not a JSON number)");
}

TEST(Object, SetGetDeleteOrder) {
  Object o = NewObject();
  o.Set("a", 1);
  o.Set("b", 2);
  o.Set("c", 3);
  o.Set("a", 10);  // keeps its place
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  o.Delete("a");
  o.Delete("missing");
  o.Set("a", 11);  // a deleted key comes back at the end
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(encode(o), R"({"b":2,"c":3,"a":11})");
  EXPECT_EQ(o.Len(), 3u);

  // A member holding null and a missing member both give a null Value. Only the flag beside it, or
  // Has, tells them apart.
  o.Set("null", Value());
  auto [v, present] = o.Get("null");
  EXPECT_TRUE(present);
  EXPECT_TRUE(v.IsNone());
  auto [w, there] = o.Get("nope");
  EXPECT_FALSE(there);
  EXPECT_TRUE(w.IsNone());
  EXPECT_TRUE(o.Has("null"));
  EXPECT_FALSE(o.Has("nope"));
}

TEST(Object, TypedGetters) {
  Result<Object> r = DecodeObject(R"({"s":"text","n":1,"o":{"k":"v"},"z":0,"e":"","l":[]})");
  ASSERT_TRUE(r.ok());
  Object o = *r;
  EXPECT_EQ(o.String("s"), "text");
  EXPECT_EQ(o.String("n"), "");  // no conversion
  EXPECT_EQ(o.String("missing"), "");
  // A handle is true when it refers to an object. A member of another kind and a missing member
  // both give an absent handle, so callers can test and use it in one step.
  EXPECT_TRUE(o.ObjectAt("o"));
  EXPECT_EQ(o.ObjectAt("o").String("k"), "v");
  EXPECT_FALSE(o.ObjectAt("s"));
  EXPECT_FALSE(o.ObjectAt("missing"));
  EXPECT_TRUE(o.Truthy("n"));
  EXPECT_FALSE(o.Truthy("z"));
  EXPECT_FALSE(o.Truthy("e"));
  EXPECT_TRUE(o.Truthy("l"));
  EXPECT_FALSE(o.Truthy("missing"));
}

TEST(Object, AbsentReadsAsEmpty) {
  // A default handle refers to no object, unlike NewObject(), which gives an empty one. Reading
  // from it gives empty results, but Set has nowhere to store the member and throws.
  Object none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_FALSE(none.Has("a"));
  EXPECT_TRUE(none.Keys().empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_FALSE(none.Clone());
  EXPECT_THROW(none.Set("a", 1), std::logic_error);
}

TEST(Object, SharedAndCloned) {
  Result<Object> r = DecodeObject(R"({"courier":{"reminder":true},"list":[1]})");
  ASSERT_TRUE(r.ok());
  Object doc = *r;
  Object copy = doc;  // shares the document
  // Taken before the edits below, so any storage it still shared with doc, nested objects and
  // lists included, would show up in its encoding.
  Object clone = doc.Clone();

  doc.ObjectAt("courier").Set("page", false);  // edited in place
  // Get returns a Value by way of a pair, yet the push reaches the document, because that Value
  // refers to the same list. Lists are shared like objects.
  doc.Get("list").first.AsList()->push_back(2);
  copy.Set("added", "yes");

  const std::string edited = R"({"courier":{"reminder":true,"page":false},"list":[1,2],"added":"yes"})";
  EXPECT_EQ(encode(doc), edited);
  EXPECT_EQ(encode(copy), edited);
  EXPECT_EQ(encode(clone), R"({"courier":{"reminder":true},"list":[1]})");
  EXPECT_TRUE(copy.SameAs(doc));
  EXPECT_FALSE(clone.SameAs(doc));

  // An element moved out of its list leaves a usable handle behind.
  List outer{List{1}};
  Value taken = std::move(outer[0]);
  ASSERT_NE(outer[0].AsList(), nullptr);
  EXPECT_EQ(outer[0].AsList()->size(), 1u);
  EXPECT_EQ(encode(taken), "[1]");
}

// Objects large enough to be indexed behave like the small ones.
TEST(Object, ManyKeysAgainstAMap) {
  // Runs the object beside a simple model: want holds the latest values and order the expected key
  // order. Any difference in either shows up in the comparisons after the loop.
  Object o = NewObject();
  std::map<std::string, int> want;
  std::vector<std::string> order;
  for (int i = 0; i < 300; ++i) {
    // 37 and 200 have no common factor, so the first 200 steps produce 200 different keys in a
    // scattered order and the last hundred return to earlier ones, some of them deleted in
    // between.
    std::string k = "k" + std::to_string((i * 37) % 200);
    // Has to run before want is updated on the next line, or the key would always look known. A
    // deleted key is no longer in want, so it is added again at the end, as Set does.
    if (!want.count(k)) order.push_back(k);
    want[k] = i;
    o.Set(k, i);
    if (i % 7 == 3) {
      // Some of these keys do not exist yet, so deleting a missing key is tested as well: at i = 3
      // the key is k33, while only k0, k37, k74 and k111 have been set.
      std::string gone = "k" + std::to_string((i * 11) % 200);
      o.Delete(gone);
      if (want.erase(gone)) order.erase(std::find(order.begin(), order.end(), gone));
    }
  }
  EXPECT_EQ(o.Keys(), order);
  ASSERT_EQ(o.Len(), want.size());
  for (const auto& [k, v] : want) EXPECT_EQ(ToNumber(o.Get(k).first, true), v) << k;
  EXPECT_FALSE(o.Has("k999"));
  Object c = o.Clone();
  EXPECT_EQ(c.Keys(), order);
  for (const auto& [k, v] : want) EXPECT_TRUE(c.Has(k)) << k;

  std::string doc = "{";
  // Fifty members over thirty keys: k0 to k19 come twice. k0 is written first as 0 and again at i
  // = 30, so it must hold 30 and still be the first key.
  for (int i = 0; i < 50; ++i) doc += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 30, i);
  doc += "}";
  Result<Object> d = DecodeObject(doc);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Len(), 30u);
  EXPECT_EQ(ToNumber(d->Get("k0").first, true), 30);
  EXPECT_EQ(d->Keys().front(), "k0");
}

TEST(Object, MarshalAndUnmarshal) {
  Object rec = NewObject();
  rec.Set("host_id", "abc");
  rec.Set("created_at", "2024-01-01T00:00:00.000Z");
  Result<std::string> text = MarshalIndent(rec);
  ASSERT_TRUE(text.ok());
  // The indented form ends with a newline, as a text file does; MarshalJSON below gives one line
  // without it.
  EXPECT_EQ(*text, "{\n  \"host_id\": \"abc\",\n  \"created_at\": \"2024-01-01T00:00:00.000Z\"\n}\n");
  Result<std::string> compact = rec.MarshalJSON();
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"host_id":"abc","created_at":"2024-01-01T00:00:00.000Z"})");

  Object target = NewObject();
  // A second handle to the same object. It shows that unmarshalling replaces the contents of the
  // object and does not merely point target at a new one. The old member is gone afterwards.
  Object alias = target;
  target.Set("old", 1);
  ASSERT_TRUE(target.UnmarshalJSON(R"({"x":1,"y":[2]})").ok());
  EXPECT_EQ(encode(alias), R"({"x":1,"y":[2]})");  // taken over in place
  Status bad = target.UnmarshalJSON("[1]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "jsonx: not a JSON object");
  EXPECT_EQ(encode(alias), R"({"x":1,"y":[2]})");  // unchanged on failure
  Object empty;
  // Works on an absent handle, where Set would throw: the handle gets an object to refer to.
  ASSERT_TRUE(empty.UnmarshalJSON("{\"k\":true}").ok());
  EXPECT_TRUE(empty.Truthy("k"));
}

// A file's text keeps to the cap of its reader, counting the final newline: what is written can
// always be read back. Deep nesting makes the indented text quadratic in the depth (9,990 levels of
// 20 KB become about 200 MB), so the encoder stops at the cap instead of building it all.
TEST(EncodeFile, KeepsToItsReadersCap) {
  const fsx::Limit cap{.Max = 64, .What = "a test file"};
  // {\n  "k": "<pad>"\n}\n is 14 bytes around the pad.
  auto padded = [](std::size_t n) {
    Object o = NewObject();
    o.Set("k", std::string(n, 'x'));
    return Value(o);
  };
  // Stays just under the depth limit of 10000, so it decodes. Indented, a line at depth d starts
  // with 2d spaces and each depth has two lines, about 2 * 9990 * 9990 bytes in all. The same sum
  // for the 700 levels in the table gives about 980,000 bytes, still under 1 MiB.
  const std::string nested = std::string(9990, '[') + "1" + std::string(9990, ']');
  struct Case {
    const char* name;
    Value doc;
    fsx::Limit limit;
    bool fits;
  } cases[] = {
      {"exactly the cap", padded(50), cap, true},
      {"a byte over", padded(51), cap, false},
      {"nested 9,990 deep, 20 KB read", decode(nested), fsx::kConfig, false},
      {"nested 700 deep", decode(std::string(700, '[') + "1" + std::string(700, ']')), fsx::kConfig, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is filled inside the measured lambda and read after it, so the peak covers the
    // encoding alone and the result outlives the call.
    std::optional<Result<std::string>> got;
    auto peak = testkit::PeakBytesDuring([&] { got.emplace(EncodeFile(c.doc, "/p/file.json", c.limit)); });
    const Result<std::string>& r = *got;
    if (peak) {
      // Allows for a buffer that grows by copying, plus a fixed 8 MiB. With the cap of 1 MiB that
      // is 11 MiB, far below the 200 MB of the full text.
      EXPECT_LT(*peak, 3 * c.limit.Max + (8u << 20)) << "the text is built no further than its cap";
    }
    if (c.fits) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // Text that fits is exactly the indented encoding and one newline; the cap never shortens
      // it.
      EXPECT_EQ(*r, *Encode(c.doc, "  ") + "\n");
      EXPECT_LE(r->size(), c.limit.Max);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The error can be recognised by type, so a caller need not compare the message to tell this
    // case from other failures.
    EXPECT_TRUE(fault::As<fsx::TooLargeError>(r.error()));
    // Rebuilds the message from the case: the path as given, the cap in readable units and the
    // name from the limit. Only the two caps used in the table have a spelling here, so a case
    // with a third needs one too.
    std::string want = "write /p/file.json: over " +
                       std::string(c.limit.Max == fsx::kConfig.Max ? "1 MiB" : "64 bytes") +
                       ", too large for " + std::string(c.limit.What);
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace brannox::jsonx
