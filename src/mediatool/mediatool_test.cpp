/*
 * Checks the steps of the local tools that can be judged from text alone, without a file, a folder
 * or a network. A call's JSON goes through readArguments to typed values or a refusal, paths go
 * through the lexical folder tests, and a status with its body goes through answerOf to the result
 * the agent sees. Most tests walk a table of cases and print the case on a mismatch, so a failing
 * row is easy to find. The tests share no state and can run in any order.
 */
#include "mediatool/mediatool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mediatool/internal.h"
#include "testing/json.h"

namespace brannox::mediatool {
namespace {

using testkit::Compact;
using testkit::ObjectOf;

// args_json is pasted in as it stands, so a row can pass a list such as [12] as the arguments; it
// has to be valid JSON itself, or the whole request does not parse.
jsonx::Object call_with(const std::string& args_json) {
  return ObjectOf(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_media_message","arguments":)" +
      args_json + "}}");
}

// Refusals are compared as whole sentences, so a change of wording in readArguments has to be made
// here too.
constexpr char kNoConversation[] =
    "conversation_id is required: the numeric id of the conversation to send into.";
constexpr char kNoPath[] = "file_path is required: the file on this machine to send.";
constexpr char kBadReply[] = "reply_to_id must be the numeric id of a message in the conversation.";
constexpr char kBadMentions[] = "mentions must be a list of usernames.";

// An id is judged by its form as well as its value: " 12 " and "+12" read as 12, while 12.0 and
// 1e3 are refused although they are whole. The text 9223372036854775808 is one more than a signed
// 64-bit integer holds and is refused rather than wrapped. Null counts as absent for reply_to_id
// and mentions, but a reply id of 0 is refused, and one bad entry refuses the whole mentions list.
TEST(ReadArguments, RefusesOrReads) {
  struct Case {
    const char* name;
    std::string args;
    std::string refusal;  // "" when read
    // Compared only in rows that are read; refused rows leave it at 0.
    std::int64_t conversation = 0;
    std::vector<std::string> mentions = {};
  } cases[] = {
      {"number", R"({"conversation_id":12,"file_path":"a"})", "", 12},
      {"digits in a text with spaces", R"({"conversation_id":" 12 ","file_path":"a"})", "", 12},
      {"leading plus", R"({"conversation_id":"+12","file_path":"a"})", "", 12},
      {"fraction", R"({"conversation_id":12.5,"file_path":"a"})", kNoConversation},
      {"zero fraction", R"({"conversation_id":12.0,"file_path":"a"})", kNoConversation},
      {"exponent", R"({"conversation_id":1e3,"file_path":"a"})", kNoConversation},
      {"zero", R"({"conversation_id":0,"file_path":"a"})", kNoConversation},
      {"negative", R"({"conversation_id":-3,"file_path":"a"})", kNoConversation},
      {"overflow", R"({"conversation_id":"9223372036854775808","file_path":"a"})", kNoConversation},
      {"a flag", R"({"conversation_id":true,"file_path":"a"})", kNoConversation},
      {"absent", R"({"file_path":"a"})", kNoConversation},
      {"arguments not an object", R"([12])", kNoConversation},
      {"no file path", R"({"conversation_id":1})", kNoPath},
      {"file path of spaces", R"({"conversation_id":1,"file_path":" \u3000 "})", kNoPath},
      {"file path a number", R"({"conversation_id":1,"file_path":7})", kNoPath},
      {"reply null is absent", R"({"conversation_id":1,"file_path":"a","reply_to_id":null})", "", 1},
      {"reply zero", R"({"conversation_id":1,"file_path":"a","reply_to_id":0})", kBadReply},
      {"reply a word", R"({"conversation_id":1,"file_path":"a","reply_to_id":"x"})", kBadReply},
      {"mentions trimmed",
       R"({"conversation_id":1,"file_path":"a","mentions":[" bob ","carol"]})",
       "",
       1,
       {"bob", "carol"}},
      {"mentions null", R"({"conversation_id":1,"file_path":"a","mentions":null})", "", 1},
      {"mentions one text", R"({"conversation_id":1,"file_path":"a","mentions":"bob"})", kBadMentions},
      {"mentions with a blank", R"({"conversation_id":1,"file_path":"a","mentions":["bob"," "]})",
       kBadMentions},
      {"mentions with a number", R"({"conversation_id":1,"file_path":"a","mentions":["bob",3]})",
       kBadMentions},
  };
  for (const Case& c : cases) {
    auto a = readArguments(call_with(c.args));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().Text(), c.refusal) << c.name;
      // A refused row holds no arguments, so the checks below must not be reached for it.
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->conversation_id, c.conversation) << c.name;
    EXPECT_EQ(a->mentions, c.mentions) << c.name;
  }

  // The texts that are trimmed and those that are not, side by side: the path loses its spaces and
  // newline and the reply id " 9 " becomes 9, while the caption keeps its spaces.
  auto a = readArguments(call_with(
      R"({"conversation_id":"7","file_path":"  x.png\n","caption":" hi ","category":5,"reply_to_id":" 9 ","client_message_id":"k"})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->file_path, "x.png");
  EXPECT_EQ(a->caption, " hi ");  // texts other than the path stand as given
  EXPECT_EQ(a->category, "");     // not a text: absent
  EXPECT_EQ(a->reply_to_id, 9);
  EXPECT_EQ(a->client_message_id, "k");
}

// Whole path components count: /pq shares its first letters with /p but is outside it, and
// ..hidden is an ordinary name, while /p/../q climbs out. A parent is not within its child, so /
// is outside /p.
TEST(Within, Lexically) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/p", "/p", true},    {"/p", "/p/a/b", true}, {"/p", "/p/..hidden", true}, {"/p", "/p/../q", false},
      {"/p", "/q/a", false}, {"/p", "/pq", false},   {"/p", "/", false},          {"/p", "relative", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Within(c.root, c.path), c.within) << c.root << " " << c.path;
}

// The folder name matches in any letter case but downloads only as spelled, so .BRANNOX/downloads
// is open and .brannox/Downloads is guarded. Names match whole: downloadsx stays guarded, and
// .brannoxy and x.brannox are ordinary folders. A second .brannox below an open downloads folder
// is guarded again.
TEST(InAgentsData, OnlyDownloadsIsOpen) {
  struct Case {
    const char* path;
    bool guarded;
  } cases[] = {
      {"/p/.brannox", true},
      {"/p/.brannox/agents/alice.json", true},
      {"/p/.brannox/cli.log", true},
      {"/p/.brannox/downloadsx", true},
      {"/p/.brannox/downloads", false},
      {"/p/.brannox/downloads/a/b.txt", false},
      {"/p/.brannoxy/a", false},
      {"/p/a", false},
      {"/tmp/other/.brannox/agents/bob.json", true},
      {"/tmp/other/.brannox", true},
      {"/tmp/other/.brannox/downloads/x.txt", false},
      {"/p/.brannox/downloads/q/.brannox/agents/bob.json", true},
      {"/p/x.brannox/agents/bob.json", false},
      {"/p/.BRANNOX/agents/alice.json", true},
      {"/p/.Brannox", true},
      {"/p/.BRANNOX/downloads/a.txt", false},
      {"/p/.brannox/Downloads/a.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(InAgentsData(c.path), c.guarded) << c.path;
}

// The order is part of the result, because resolve joins a relative file_path to the first root.
TEST(DefaultRoots, PerSystem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DefaultRoots("/p", "linux", "/home/u"), (V{"/p", "/tmp", "/var/tmp"}));
  // With no project there is no empty entry at the front; the temp folders move up.
  EXPECT_EQ(DefaultRoots("", "linux", "/home/u"), (V{"/tmp", "/var/tmp"}));
  EXPECT_EQ(DefaultRoots("/p", "darwin", ""), (V{"/p", "/tmp", "/var/tmp", "/var/folders"}));
  EXPECT_EQ(DefaultRoots("C:\\p", "windows", "C:\\Users\\u"),
            (V{"C:\\p", "C:\\Users\\u\\AppData\\Local\\Temp", "C:\\Windows\\Temp"}));
  // Without a home folder the user's own temp folder is left out rather than built on an empty
  // prefix.
  EXPECT_EQ(DefaultRoots("", "windows", ""), (V{"C:\\Windows\\Temp"}));
}

// The tool belongs on the last page, so that a listing in pages shows it once: the cursor "c2"
// promises more pages, while an empty text or the number 5 counts as no cursor.
TEST(AddTo, OnlyCompleteListsWithoutTheTool) {
  struct Case {
    const char* name;
    std::string answer;
    bool added;
  } cases[] = {
      {"last page", R"({"result":{"tools":[{"name":"a"}],"x":1}})", true},
      {"empty cursor", R"({"result":{"tools":[],"nextCursor":""}})", true},
      {"cursor not a text", R"({"result":{"tools":[],"nextCursor":5}})", true},
      {"more pages", R"({"result":{"tools":[],"nextCursor":"c2"}})", false},
      {"already listed", R"({"result":{"tools":[{"name":"send_media_message"}]}})", false},
      {"tools not a list", R"({"result":{"tools":{}}})", false},
      {"error frame", R"({"error":{"code":1}})", false},
  };
  for (const Case& c : cases) {
    jsonx::Object answer = ObjectOf(c.answer);
    // Taken before the call, because AddTo changes the answer in place.
    const std::string before = Compact(answer);
    AddTo(answer);
    if (!c.added) {
      EXPECT_EQ(Compact(answer), before) << c.name;
      continue;
    }
    const jsonx::List& tools = *answer.ObjectAt("result").Find("tools")->AsList();
    ASSERT_FALSE(tools.empty()) << c.name;
    // The new entry goes behind the tools already listed, so "a" in the first row keeps its
    // position.
    EXPECT_EQ(tools[tools.size() - 1].AsObject().String("name"), "send_media_message") << c.name;
    EXPECT_EQ(answer.ObjectAt("result").Keys().front(), "tools") << c.name;  // the member keeps its place
  }
}

// The name counts only inside a params object; beside the method, or in a list, it does not make a
// call.
TEST(IsCall, NeedsMethodParamsAndName) {
  struct Case {
    std::string request;
    bool is;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":"send_media_message"}})", true},
      {R"({"method":"tools/call","params":{"name":"save_attachment"}})", false},
      {R"({"method":"tools/list","params":{"name":"send_media_message"}})", false},
      {R"({"method":"tools/call","params":[{"name":"send_media_message"}]})", false},
      {R"({"method":"tools/call","name":"send_media_message"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCall(ObjectOf(c.request)), c.is) << c.request;
}

// Success needs a fitting status and a JSON object together: 200 with an empty body and 201 with
// [1] are errors, while 409 with an object is passed on as a success. For 422 a text under errors
// comes before message, which comes before a fixed sentence; the empty caption list is stepped
// over and an empty file text falls back to message.
TEST(AnswerOf, ByStatus) {
  struct Case {
    int status;
    std::string answer;
    bool is_error;
    std::string text;
  } cases[] = {
      {200, R"({"id":5})", false, R"({"id":5})"},
      {201, R"({"id":5,"note":"x"})", false, R"({"id":5,"note":"x"})"},
      {409, R"({"held":true})", false, R"({"held":true})"},
      {200, "", true, "The platform answered HTTP 200: . Nothing was sent."},
      {201, "[1]", true, "The platform answered HTTP 201: [1]. Nothing was sent."},
      {401, "", true, "Refused: this agent may not send there. Nothing was sent."},
      {403, R"({"message":"  not in this conversation "})", true,
       "Refused: not in this conversation. Nothing was sent."},
      {403, R"({"message":"  "})", true, "Refused: this agent may not send there. Nothing was sent."},
      {404, "<html>", true,
       "This Brannox server has no media address yet — it needs the platform release of 2026-09-28. Nothing "
       "was "
       "sent."},
      {422, R"({"message":"bad","errors":{"caption":[],"file":["The file is too big.","x"]}})", true,
       "Not sent: The file is too big."},
      {422, R"({"message":"The given data was invalid.","errors":{"file":[""]}})", true,
       "Not sent: The given data was invalid."},
      {422, "{}", true, "Not sent: the platform refused the file"},
      {429, "", true, "Too many requests; wait a moment and try again. Nothing was sent."},
      {500, " oops \n", true, "The platform answered HTTP 500: oops. Nothing was sent."},
      {502, R"({"message":"down"})", true, "The platform answered HTTP 502: down. Nothing was sent."},
  };
  for (const Case& c : cases) {
    jsonx::Object r = answerOf(c.status, c.answer);
    EXPECT_EQ(r.Has("isError"), c.is_error) << c.status << " " << c.answer;
    EXPECT_EQ(r.Find("content")->AsList()->items()[0].AsObject().String("text"), c.text) << c.status;
    // A result carries either isError or structuredContent, and not both.
    EXPECT_EQ(r.Has("structuredContent"), !c.is_error) << c.status;
  }
}

// A megabyte here is 1048576 bytes, so 1572864 gives 1.5; one byte past the file limit still
// rounds to 50.0.
TEST(Megabytes, OneDigit) {
  EXPECT_EQ(megabytes(52428801), "50.0 MB");
  EXPECT_EQ(megabytes(1572864), "1.5 MB");
  EXPECT_EQ(megabytes(0), "0.0 MB");
}

}  // namespace
}  // namespace brannox::mediatool
