/*
 * Checks how a save call's arguments and the platform's attachment record are read or refused,
 * then how sizes are worded and how the tool is added to a tool list. The two large tests run
 * tables of JSON inputs: an empty refusal means the row must succeed, any other text must match
 * the error word for word. The row's name is printed with a failure, since the loop alone would
 * not tell which input broke.
 */
#include <string>

#include <gtest/gtest.h>

#include "savetool/internal.h"
#include "strx/strx.h"
#include "testing/json.h"

namespace brannox::savetool {
namespace {

using testkit::Compact;
using testkit::ObjectOf;

// The sentences are spelled out here and compared whole, so a change of wording in the code fails
// these tests until both agree.
constexpr char kExactlyOne[] =
    "Give exactly one of attachment_id (the number the message carries) or public_id.";
constexpr char kBadID[] = "attachment_id must be the file's numeric id, as the message carries it.";
constexpr char kBadPublic[] =
    "public_id is the file's short code of letters and digits, as attachment.public_id shows it.";
constexpr char kBadFolder[] = "folder must be a folder path written as a string.";

TEST(ReadArguments, RefusesOrReads) {
  // A row may leave out its last fields; it then expects id 0 and empty strings, which is how an
  // argument that was not given reads. Zero is free for that meaning because a given id of 0 is
  // refused, as the "zero" row shows.
  struct Case {
    const char* name;
    std::string args;
    std::string refusal;
    std::int64_t id = 0;
    std::string public_id = "";
    std::string folder = "";
  } cases[] = {
      {"id", R"({"attachment_id":12})", "", 12},
      {"id as a text with spaces", R"({"attachment_id":" 12 "})", "", 12},
      {"id with plus", R"({"attachment_id":"+12"})", "", 12},
      {"fraction", R"({"attachment_id":12.5})", kBadID},
      {"exponent", R"({"attachment_id":1e3})", kBadID},
      {"zero", R"({"attachment_id":0})", kBadID},
      {"negative", R"({"attachment_id":-3})", kBadID},
      {"id a list", R"({"attachment_id":[1]})", kBadID},
      {"neither", R"({})", kExactlyOne},
      {"both", R"({"attachment_id":1,"public_id":"a"})", kExactlyOne},
      {"null counts as absent", R"({"attachment_id":null,"public_id":"Ab1"})", "", 0, "Ab1"},
      {"both null", R"({"attachment_id":null,"public_id":null})", kExactlyOne},
      {"public id trimmed", R"({"public_id":"  Ab1  "})", "", 0, "Ab1"},
      {"public id with a hyphen", R"({"public_id":"ab-1"})", kBadPublic},
      {"public id of spaces", R"({"public_id":"   "})", kBadPublic},
      {"public id a number", R"({"public_id":12})", kBadPublic},
      {"public id not ASCII", R"({"public_id":"ä1"})", kBadPublic},
      {"folder a number", R"({"folder":3,"attachment_id":1})", kBadFolder},
      {"folder checked first", R"({"folder":true})", kBadFolder},
      {"folder null is absent", R"({"folder":null,"attachment_id":1})", "", 1},
      {"folder trimmed", R"({"folder":"  out/x \n","attachment_id":1})", "", 1, "", "out/x"},
  };
  for (const Case& c : cases) {
    jsonx::Object req = ObjectOf(R"({"method":"tools/call","params":{"name":"save_attachment"}})");
    // Works only because ObjectAt gives access to the nested object inside req; set on a copy, the
    // arguments would never reach readArguments.
    req.ObjectAt("params").Set("arguments", ObjectOf(c.args));
    auto a = readArguments(req);
    if (!c.refusal.empty()) {
      // An ASSERT, because error() below needs a failed result; it ends the whole test, so rows
      // after a wrong one are not tried.
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().Text(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->attachment_id, c.id) << c.name;
    EXPECT_EQ(a->public_id, c.public_id) << c.name;
    EXPECT_EQ(a->folder, c.folder) << c.name;
  }
  // Arguments that are no object count as empty.
  auto a = readArguments(ObjectOf(R"({"params":{"name":"save_attachment","arguments":"x"}})"));
  ASSERT_FALSE(a.ok());
  // The string "x" gives no attachment_id and no public_id, so the refusal is the same as for {}
  // in the "neither" row.
  EXPECT_EQ(a.error().Text(), kExactlyOne);
}

constexpr char kNoFile[] = "The platform's answer named no file. Nothing was saved.";
constexpr char kUnverifiable[] =
    "The platform did not provide a valid file size and SHA-256 checksum, so the download cannot be "
    "verified; nothing "
    "was saved.";

// The record's checks run in order: a name, an active status, size and checksum, the size limit.
TEST(AttachmentRecord, ChecksInOrder) {
  // Has the form of a lower-case SHA-256 in hex, which is all these checks look at; no bytes are
  // hashed in this test.
  const std::string sum(64, 'a');
  // Closes both the inner and the outer object, so a row writes only the fields of the attachment.
  auto rec = [&](const std::string& fields) { return R"({"attachment":{)" + fields + "}}"; };
  const std::string ok = R"("id":7,"public_id":"Ab1","status":"active","size":10,"checksum":")" + sum + "\"";
  // Rows with several wrong fields pin the order of the checks. "processing" also has size -1 and
  // no checksum, yet must be refused for its status; "id before status" has id -1 and a status
  // that is not active, yet must be told that no file was named.
  struct Case {
    const char* name;
    std::string structured;
    std::string refusal;
  } cases[] = {
      {"good", rec(ok), ""},
      {"no attachment", "{}", kNoFile},
      {"attachment a list", R"({"attachment":[]})", kNoFile},
      {"id zero", rec(R"("id":0,"public_id":"Ab1","status":"active")"), kNoFile},
      {"id a fraction", rec(R"("id":1.5,"public_id":"Ab1")"), kNoFile},
      {"public id with a slash", rec(R"("id":1,"public_id":"../x","status":"active")"), kNoFile},
      {"public id a number", rec(R"("id":1,"public_id":5)"), kNoFile},
      {"id before status", rec(R"("id":-1,"status":"processing")"), kNoFile},
      {"processing", rec(R"("id":7,"public_id":"Ab1","status":"processing","size":-1)"),
       "That file cannot be saved now: it is processing (still processing, or removed). Nothing was saved."},
      {"no status", rec(R"("id":7,"public_id":"Ab1")"),
       "That file cannot be saved now: it is  (still processing, or removed). Nothing was saved."},
      {"status in another case", rec(R"("id":7,"public_id":"Ab1","status":"Active")"),
       "That file cannot be saved now: it is Active (still processing, or removed). Nothing was saved."},
      {"no size", rec(R"("id":7,"public_id":"Ab1","status":"active","checksum":")" + sum + "\""),
       kUnverifiable},
      {"negative size",
       rec(R"("id":7,"public_id":"Ab1","status":"active","size":-1,"checksum":")" + sum + "\""),
       kUnverifiable},
      {"short checksum", rec(R"("id":7,"public_id":"Ab1","status":"active","size":1,"checksum":"abc")"),
       kUnverifiable},
      {"checksum not hex",
       rec(R"("id":7,"public_id":"Ab1","status":"active","size":1,"checksum":")" + std::string(64, 'g') +
           "\""),
       kUnverifiable},
      {"upper-case checksum with spaces",
       rec(R"("id":7,"public_id":"Ab1","status":"active","size":1,"checksum":" )" + std::string(64, 'A') +
           " \""),
       ""},
      {"size as a text",
       rec(R"("id":"7","public_id":"Ab1","status":"active","size":"10","checksum":")" + sum + "\""), ""},
      {"one byte too large",
       rec(R"("id":7,"public_id":"Ab1","status":"active","size":52428801,"checksum":")" + sum + "\""),
       "That file is 50.0 MB; the largest file the platform stores is 50 MB. Nothing was saved."},
      {"exactly the limit",
       rec(R"("id":7,"public_id":"Ab1","status":"active","size":52428800,"checksum":")" + sum + "\""), ""},
  };
  // The limit itself passes: 52428800 is 50 * 1024 * 1024. One byte more is refused, although its
  // size still rounds to "50.0 MB" in the message.
  for (const Case& c : cases) {
    auto r = attachmentRecordOf(ObjectOf(c.structured));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Checksum.size(), 64u) << c.name;
      // Equal to its own lower-case form, so the row with 64 capital A's proves that the checksum
      // was folded and, by the length above, trimmed.
      EXPECT_EQ(r->Checksum, strx::ToLowerASCII(r->Checksum)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.refusal) << c.name;
    }
  }
}

// The unit is chosen before rounding, at steps of 1024. So 1536 / 1024 gives "1.5 KB", while
// 1048575 is one byte short of a megabyte, stays in KB and rounds up to "1024.0 KB".
TEST(Megabytes, InWords) {
  struct Case {
    std::int64_t size;
    const char* want;
  } cases[] = {{0, "0 bytes"},         {1023, "1023 bytes"}, {1024, "1.0 KB"},     {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {52428801, "50.0 MB"}};
  for (const Case& c : cases) EXPECT_EQ(megabytes(c.size), c.want) << c.size;
}

// Three lists: one that already holds the tool stays as it was, one with a nextCursor is left
// alone because more pages follow, and a last page without the tool grows from one entry to two.
TEST(AddTo, AppendsOnceToCompleteLists) {
  jsonx::Object listed = ObjectOf(R"({"result":{"tools":[{"name":"save_attachment"}]}})");
  // Compared as text, so a second entry or any other change to the list would show.
  const std::string before = Compact(listed);
  AddTo(listed);
  EXPECT_EQ(Compact(listed), before);
  jsonx::Object paged = ObjectOf(R"({"result":{"tools":[],"nextCursor":"n"}})");
  AddTo(paged);
  EXPECT_EQ(Compact(paged), R"({"result":{"tools":[],"nextCursor":"n"}})");
  jsonx::Object last = ObjectOf(R"({"result":{"tools":[{"name":"a"}]}})");
  AddTo(last);
  EXPECT_EQ(last.ObjectAt("result").Find("tools")->AsList()->size(), 2u);
  // Both requests use the method tools/call, so it is the tool's name in params that decides.
  EXPECT_TRUE(IsCall(ObjectOf(R"({"method":"tools/call","params":{"name":"save_attachment"}})")));
  EXPECT_FALSE(IsCall(ObjectOf(R"({"method":"tools/call","params":{"name":"send_media_message"}})")));
}

}  // namespace
}  // namespace brannox::savetool
