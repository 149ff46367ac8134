// A member found as its text in an object's text.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "jsonx/keep.h"

namespace brannox::jsonx {
namespace {

// Each row looks up params. In the first, depth climbs to 3 at the inner brace, the quoted } is
// skipped as a string, and the three closers bring it back to 0, which ends the value.
TEST(MemberText, TheValueAsItStands) {
  struct Case {
    const char* name;
    std::string object;
    // nullopt means no such member, unlike the text null, which is a member found.
    std::optional<std::string> want;
  } cases[] = {
      {"an object", R"({"id":1,"params":{"a":[1,{"b":"}"}]},"x":2})", R"({"a":[1,{"b":"}"}]})"},
      {"the last member", R"({"id":1,"params":{}})", "{}"},
      {"spaces around it kept out", "{ \"params\" :\t[ 1 , 2 ]\r\n}", "[ 1 , 2 ]"},
      {"a string with escaped quotes and brackets", R"({"params":"a\"}]\\","n":1})", R"("a\"}]\\")"},
      {"a number", R"({"params":-1.5e3})", "-1.5e3"},
      {"a literal", R"({"params":null})", "null"},
      {"a repeated key: the last, as decoding keeps it", R"({"params":1,"id":2,"params":[3]})", "[3]"},
      {"a key written with an escape", R"({"par\u0061ms":true})", "true"},
      {"a nested member of that name is not the one", R"({"p":{"params":1}})", std::nullopt},
      {"a string value that reads as the key is not it", R"({"x":"params","y":2})", std::nullopt},
      {"no such member", R"({"id":1})", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"not an object", R"(["params",1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.object, which lives in cases, so it holds for the comparison below.
    std::optional<std::string_view> got = MemberText(c.object, "params");
    // Copied into an optional string so that a missing member and an empty text stay different.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace brannox::jsonx
