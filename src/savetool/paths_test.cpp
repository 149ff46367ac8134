// Path arguments that hold a NUL or another control character, given to both local tools: the
// checks read the whole text, the system calls would stop at the NUL, so neither tool takes them.

#include <stdlib.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mediatool/mediatool.h"
#include "netx/client.h"
#include "savetool/savetool.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::savetool {
namespace {

// Takes the place of the platform's upload and counts the calls, so the test can show that a
// refused path never got as far as sending.
class CountingUploader : public mediatool::Uploader {
 public:
  std::tuple<int, std::string, Err> PostMedia(const ctx::Ctx&, const mcpclient::Identity&,
                                              std::shared_ptr<const netx::BodySource>,
                                              std::string_view) const override {
    ++calls;
    // A success answer: if a bad path got through, the send would not fail here and hide that
    // behind another error.
    return {201, R"({"id":1})", nullptr};
  }
  // Mutable because PostMedia is const and still has to count.
  mutable int calls = 0;
};

// Reads the first content item, so it needs a result that has one.
std::string text_of(const jsonx::Object& result) {
  return result.Find("content")->AsList()->items()[0].AsObject().String("text");
}

jsonx::Object call(std::string_view tool, const jsonx::Object& args) {
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", tool);
  params.Set("arguments", args);
  jsonx::Object req = testkit::ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  req.Set("params", params);
  return req;
}

TEST(ControlCharactersInPaths, NeitherToolTakesThem) {
  testkit::FakePlatform platform;
  testkit::FakeAgent agent = platform.AddAgent("alice");
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  // Ends the test here on failure, before *net is read.
  ASSERT_TRUE(net.ok());
  auto client = mcpclient::New(*net, session::Session("s", "bridge"));
  const ClientPlatform plat(*client);
  const mcpclient::Identity id{platform.MCPURL(), agent.Token, "", "", platform.Origin()};
  testkit::TempDir base;
  testkit::WriteFile(base.Join("p/report.txt"), "report");
  // The save tool resolves links in a folder, so the root it is compared with is resolved too.
  char* r = ::realpath(base.Join("p").c_str(), nullptr);
  const std::string project = r;
  ::free(r);
  const std::vector<std::string> roots{project};
  CountingUploader uploader;

  struct Case {
    const char* name;
    // Built with an explicit length, since a plain literal would end at the NUL: ".codex" and its
    // NUL are 7 bytes; "report.txt", NUL and ".png" are 10 + 1 + 4 = 15.
    std::string path;
    std::string sent;  // the sender's file name for save_attachment
  } cases[] = {
      {"NUL after .codex", std::string(".codex\0", 7), "config.toml"},
      {"NUL after .claude", std::string(".claude\0", 8), "settings.json"},
      {"NUL after .cursor", std::string(".cursor\0", 8), "mcp.json"},
      {"NUL after .vscode", std::string(".vscode\0", 8), "tasks.json"},
      {"NUL after .git/hooks", std::string(".git/hooks\0", 11), "pre-commit"},
      {"NUL before an extension", std::string("report.txt\0.png", 15), "x.txt"},
      {"a line feed inside", "out\nfiles", "x.txt"},
      {"a tab inside", "out\tfiles", "x.txt"},
      {"an escape", "out\x1b[2Jfiles", "x.txt"},
      {"DEL", "out\x7f", "x.txt"},
      {"a C1 control",
       "out\xc2\x9b"
       "files",
       "x.txt"},
  };
  // Each path goes to both tools. Up to its NUL, "report.txt\0.png" names a file that exists in an
  // allowed folder, so only a check of the whole text can refuse it.
  for (const Case& c : cases) {
    testkit::FakeFile f;
    f.Name = c.sent;
    f.Bytes = "[hooks]";
    platform.ServeFile(f);
    jsonx::Object args = jsonx::NewObject();
    args.Set("public_id", "f1");
    args.Set("folder", c.path);
    jsonx::Object saved = Answer(ctx::Background(), plat, id, call("save_attachment", args), project, roots);
    EXPECT_TRUE(saved.Truthy("isError")) << c.name;
    EXPECT_EQ(text_of(saved), "folder must be a folder path written as a string.") << c.name;

    args = testkit::ObjectOf(R"({"conversation_id":3})");
    args.Set("file_path", c.path);
    jsonx::Object sent =
        mediatool::Answer(ctx::Background(), uploader, id, call("send_media_message", args), roots);
    EXPECT_TRUE(sent.Truthy("isError")) << c.name;
    EXPECT_EQ(text_of(sent), "file_path is required: the file on this machine to send.") << c.name;
  }
  // The refusals must come before any effect: nothing uploaded, no folder or file made beside
  // report.txt, and the platform not even asked for the record.
  EXPECT_EQ(uploader.calls, 0);
  EXPECT_EQ(testkit::ListDir(project), std::vector<std::string>{"report.txt"});
  EXPECT_TRUE(platform.Calls("get_attachment").empty());
}

}  // namespace
}  // namespace brannox::savetool
