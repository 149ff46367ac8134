// The local tools through the whole bridge: listed at the end of tools/list, answered here and
// never forwarded, and nothing secret in any line the bridge writes.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/local.h"
#include "netx/client.h"
#include "syncx/mutex.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::bridge {
namespace {

using testkit::ObjectOf;

// Resolves symbolic links, so that expected paths match as text even when the temp folder is
// reached through one. A path that cannot be resolved is used as given.
std::string real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  ::free(r);
  return out;
}

// Sends three requests and one notification through a whole run, then checks the answers, the file
// on disk and what the platform was asked.
TEST(LocalTools, ListedAnsweredHereAndNeverForwarded) {
  testkit::FakePlatform platform;
  testkit::FakeAgent agent = platform.AddAgent("alice");
  // The platform lists only whoami, so the other two names in the answer can come only from the
  // local tools.
  platform.QueueMethod("tools/list",
                       testkit::ToolReply::Result(ObjectOf(R"({"tools":[{"name":"whoami"}]})")));
  testkit::FakeFile file;
  file.Bytes = "report bytes";
  platform.ServeFile(file);
  int uploads = 0;
  platform.Handle("/api/v1/agent/messages/media", [&](const testkit::HttpRequest&) {
    ++uploads;
    return testkit::HttpReply::Text(201, R"({"message":{"id":9}})");
  });

  testkit::TempDir dir;
  const std::string project = real(dir.path());
  // The call below names this file as plain pic.png, so it has to be found from the project
  // folder.
  testkit::WriteFile(project + "/pic.png", "PNG");

  agentcfg::Config cfg;
  cfg.File = jsonx::NewObject();
  cfg.File.Set("token", agent.Token);
  cfg.File.Set("host", platform.Origin());
  cfg.Path = project + "/.brannox/agents/alice.json";
  cfg.HostID = "host-1";

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"save_attachment","arguments":{"public_id":"f1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"send_media_message","arguments":{"conversation_id":4,"file_path":"pic.png"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"save_attachment","arguments":{"public_id":"f1"}}})"
      "\n";
  // All input is written before anything reads it, which works because a few hundred bytes fit in
  // the pipe. Closing the write end afterwards is what lets the run see the end of input and
  // return.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);

  // Guards out and log, which the two callbacks below fill while the run is going.
  syncx::Mutex mu;
  std::vector<std::string> out, log;
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  ASSERT_TRUE(net.ok());
  Options o;
  o.AgentsDir = project + "/.brannox/agents";
  o.Locator = machine::Locator{"linux", project, ""};
  o.HostID = "host-1";
  o.Stdin = FdInput(fds[0]);
  o.Stdout = [&](std::string_view line) -> Status {
    syncx::Lock l(mu);
    out.emplace_back(line);
    return {};
  };
  o.Logf = [&](const std::string& text) {
    syncx::Lock l(mu);
    log.push_back(text);
  };
  o.Client = mcpclient::New(*net, session::Session("s", "bridge"));
  // The real tools are plugged in here, not fakes, so their own requests to the platform are part
  // of the test.
  o.LocalTools = DefaultLocalTools();
  Err err = bridge::Run(ctx::Background(), cfg, {}, "", o);
  ::close(fds[0]);
  ASSERT_FALSE(err) << err.Text();

  syncx::Lock l(mu);
  ASSERT_EQ(out.size(), 3u);  // the notification gets nothing
  // Answers may leave in any order, so each is recognised by its id and not by its place.
  for (const std::string& line : out) {
    EXPECT_EQ(line.find(agent.Token), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(testkit::kStorageSignature)), std::string::npos) << line;
    jsonx::Object frame = ObjectOf(line);
    const std::string id = jsonx::ToString(*frame.Find("id"));
    jsonx::Object result = frame.ObjectAt("result");
    ASSERT_TRUE(result) << line;
    if (id == "1") {
      std::vector<std::string> names;
      for (const jsonx::Value& t : *result.Find("tools")->AsList())
        names.push_back(t.AsObject().String("name"));
      // The order matters: the platform's own tools first, then the local ones as
      // DefaultLocalTools returns them.
      EXPECT_EQ(names, (std::vector<std::string>{"whoami", "send_media_message", "save_attachment"}));
    } else if (id == "2") {
      // The path is absolute and lies under the project, though the call gave only a public id.
      EXPECT_EQ(result.ObjectAt("structuredContent").String("path"),
                project + "/.brannox/downloads/report.pdf")
          << line;
    } else {
      // The upload's reply is handed to the tool unchanged as the structured content.
      EXPECT_EQ(testkit::Compact(result.ObjectAt("structuredContent")), R"({"message":{"id":9}})") << line;
    }
  }
  for (const std::string& line : log) {
    EXPECT_EQ(line.find(agent.Token), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(testkit::kStorageSignature)), std::string::npos) << line;
  }
  EXPECT_EQ(testkit::ReadFile(project + "/.brannox/downloads/report.pdf"), file.Bytes);
  EXPECT_EQ(uploads, 1);
  // The save_attachment notification names the same file as request 2, so a count of 2 would mean
  // that it ran as well.
  EXPECT_EQ(platform.StorageHits("f1"), 1);  // the notification did not run the tool
  // Neither local tool name reaches the platform as a call; saving makes one get_attachment call
  // of its own instead.
  EXPECT_TRUE(platform.Calls("save_attachment").empty());
  EXPECT_TRUE(platform.Calls("send_media_message").empty());
  EXPECT_EQ(platform.Calls("get_attachment").size(), 1u);
}

// Through the bridge's own tool table: another project's agent config is refused under a hard
// link in this project, while an ordinary file and a hard link to one are uploaded.
TEST(LocalTools, AnotherProjectsConfigIsNotSentUnderAnotherName) {
  testkit::FakePlatform platform;
  testkit::FakeAgent agent = platform.AddAgent("alice");
  int uploads = 0;
  platform.Handle("/api/v1/agent/messages/media", [&](const testkit::HttpRequest&) {
    ++uploads;
    return testkit::HttpReply::Text(201, R"({"message":{"id":9}})");
  });
  testkit::TempDir dir;
  // One base folder holds two projects: p, which the call is bound to, and q, whose config must
  // not leave.
  const std::string base = real(dir.path());
  const std::string project = base + "/p";
  testkit::WriteFile(base + "/q/.brannox/agents/carol.json", "{\n  \"token\": \"tok-carol\"\n}\n");
  testkit::WriteFile(project + "/pic.png", "PNG");
  // A hard link is the same file under a second name, and resolving the path does not lead back to
  // q. Neither the name carol.png nor its folder shows that this is a config.
  ASSERT_EQ(::link((base + "/q/.brannox/agents/carol.json").c_str(), (project + "/carol.png").c_str()), 0);
  // The second link is the counterpart: having more than one name must not be enough for a
  // refusal.
  ASSERT_EQ(::link((project + "/pic.png").c_str(), (project + "/pic-link.png").c_str()), 0);

  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  ASSERT_TRUE(net.ok());
  // The tool is called directly, without a run, so everything the bridge would put into the call
  // is filled in by hand.
  LocalCall call;
  call.Client = mcpclient::New(*net, session::Session("s", "bridge"));
  call.Identity = mcpclient::Identity{platform.MCPURL(), agent.Token, project + "/.brannox/agents/alice.json",
                                      "", platform.Origin()};
  call.ProjectFolder = project;
  call.Locator = machine::Locator{"linux", base, ""};
  // The first entry is send_media_message. It is copied, as the returned vector is gone after this
  // statement.
  const LocalTool media = DefaultLocalTools().front();
  struct Case {
    const char* file;
    bool sent;
  } cases[] = {{"carol.png", false}, {"pic.png", true}, {"pic-link.png", true}};
  for (const Case& c : cases) {
    call.Request = ObjectOf(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_media_message","arguments":{"conversation_id":4,"file_path":")" +
        std::string(c.file) + R"("}}})");
    ASSERT_TRUE(media.IsCall(call.Request));
    // Uploads are counted from here for each case, so a refused file must add 0 and a sent one
    // exactly 1.
    const int before = uploads;
    jsonx::Object r = media.Answer(ctx::Background(), call);
    // A refusal is still a tool result, marked with isError, and not a missing answer.
    EXPECT_EQ(r.Truthy("isError"), !c.sent) << c.file << ": " << testkit::Compact(r);
    EXPECT_EQ(uploads, before + (c.sent ? 1 : 0)) << c.file;
    // The refusal's text must not quote the config's content either.
    EXPECT_EQ(testkit::Compact(r).find("tok-carol"), std::string::npos) << c.file;
  }
}

}  // namespace
}  // namespace brannox::bridge
