/*
 * Runs saves against a fake platform and a real temp folder, and checks the answer together with
 * what is left on disk. A test first serves a file or queues a reply, then calls the fixture's
 * save, which wraps the arguments in a tools/call request and hands it to Answer. Other tests call
 * targetFolder, temporaryName and place directly, to set up races and name clashes that a whole
 * save would not reach reliably. Refusals are mostly checked twice, by their sentence and by a
 * folder listing that must show no part file. The fixture is built anew for each test, so files on
 * disk carry over only between the cases inside one test.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/owner.h"
#include "netx/client.h"
#include "savetool/internal.h"
#include "savetool/savetool.h"
#include "testing/child.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::savetool {
namespace {

using testkit::Compact;
using testkit::FakeFile;
using testkit::HttpReply;
using testkit::ListDir;
using testkit::ObjectOf;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::ToolReply;
using testkit::WriteFile;
using V = std::vector<std::string>;

// Resolves links so that expected paths read like the resolved ones that targetFolder reports. A
// path that cannot be resolved comes back as it was given.
std::string real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  ::free(r);
  return out;
}

// Needs a result with at least one content item; both refusals and successes carry their sentence
// there.
std::string text_of(const jsonx::Object& result) {
  return result.Find("content")->AsList()->items()[0].AsObject().String("text");
}

// Uses lstat, so a link is judged by itself and not by its target. A missing path gives 0, which
// no expected mode here equals, so a missing file fails the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A fake platform with one agent, a project folder P, a temp folder T (the allowed folders) and a
// folder O outside them.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = platform.AddAgent("alice");
    auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    // An ASSERT that fails in SetUp also keeps the test body from running, so the tests may use
    // client and plat without checking them.
    ASSERT_TRUE(net.ok());
    client = mcpclient::New(*net, session::Session("s", "bridge"));
    plat = std::make_unique<ClientPlatform>(*client);
    id = mcpclient::Identity{platform.MCPURL(), agent.Token, "/p/.brannox/agents/alice.json", "",
                             platform.Origin()};
    for (const char* d : {"p", "t", "o"}) ASSERT_EQ(::mkdir(base.Join(d).c_str(), 0755), 0);
    project = real(base.Join("p"));
    tmp = real(base.Join("t"));
    outside = real(base.Join("o"));
    // The folder "o" is left out on purpose: it exists and is writable, so a save that lands there
    // is stopped by the check of allowed folders and not by the file system.
    roots = {project, tmp};
    // Only the path is set here. The folder does not exist until a save or a targetFolder call
    // makes it, which is why some tests call targetFolder first.
    downloads = project + "/.brannox/downloads";
  }

  // The arguments are pasted in as JSON text, so a folder put into them by a test must not need
  // escaping. The call runs under the background context; a test that cancels has to call Answer
  // itself.
  jsonx::Object save(const std::string& args_json) {
    jsonx::Object req =
        ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"save_attachment"}})");
    req.ObjectAt("params").Set("arguments", ObjectOf(args_json));
    return Answer(ctx::Background(), *plat, id, req, project, roots);
  }

  // A result must never show the signed storage link or the agent's token.
  void expect_no_secrets(const jsonx::Object& result, const std::string& name) {
    // Searches the whole result as text, so structuredContent is covered as well as the sentence.
    const std::string all = Compact(result);
    EXPECT_EQ(all.find(std::string(testkit::kStorageSignature)), std::string::npos) << name;
    EXPECT_EQ(all.find("/storage/"), std::string::npos) << name;
    EXPECT_EQ(all.find(agent.Token), std::string::npos) << name;
  }

  // Members are destroyed in reverse order: plat goes before the client it was built from, and
  // both go before the platform they talk to.
  testkit::FakePlatform platform;
  testkit::FakeAgent agent;
  std::shared_ptr<mcpclient::Client> client;
  std::unique_ptr<ClientPlatform> plat;
  mcpclient::Identity id;
  TempDir base;
  std::string project, tmp, outside, downloads;
  std::vector<std::string> roots;
};

TEST_F(SaveTest, SavesVerifiedIntoDownloadsUnderAFreeName) {
  FakeFile f;
  f.ID = 42;
  f.PublicID = "Ab12";
  f.Name = "report.pdf";
  // 1536 bytes are 1.5 times 1024, which gives the "1.5 KB" in the sentence below.
  f.Bytes = std::string(1536, 'x');
  platform.ServeFile(f);

  jsonx::Object r = save(R"({"attachment_id":42})");
  ASSERT_FALSE(r.Has("isError")) << text_of(r);
  const std::string path = downloads + "/report.pdf";
  EXPECT_EQ(text_of(r), "Saved report.pdf (1.5 KB) to " + path + ".");
  // Compared as compact text, so the order of the keys is pinned along with their values.
  EXPECT_EQ(Compact(r.ObjectAt("structuredContent")),
            R"({"path":")" + path + R"(","file_name":"report.pdf","bytes":1536,"sha256":")" +
                testkit::SHA256Hex(f.Bytes) +
                R"(","mime_type":"application/pdf","attachment_id":42,"public_id":"Ab12"})");
  EXPECT_EQ(ReadFile(path), f.Bytes);
  // The saved file stays private to its owner, while the downloads folder and its .gitignore get
  // ordinary modes.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(downloads), 0755u);
  EXPECT_EQ(ReadFile(downloads + "/.gitignore"), "*\n");
  EXPECT_EQ(mode_of(downloads + "/.gitignore"), 0644u);
  // The lookup names the file just as the call did, by number here and by public id in the second
  // save.
  EXPECT_EQ(Compact(platform.Calls("get_attachment").back().arguments), R"({"attachment_id":42})");
  // The storage link carries its own signature, so the agent's token must not travel with that
  // request.
  for (const auto& req : platform.Requests()) {
    if (req.path().starts_with("/storage/")) {
      EXPECT_FALSE(req.has_header("Authorization"));
    }
  }
  expect_no_secrets(r, "first save");

  // A second save never replaces the first, and an existing .gitignore is left as it is.
  WriteFile(downloads + "/.gitignore", "mine\n");
  // The spaces around the id are trimmed before the lookup, as the recorded arguments below show.
  r = save(R"({"public_id":" Ab12 "})");
  ASSERT_FALSE(r.Has("isError")) << text_of(r);
  EXPECT_EQ(r.ObjectAt("structuredContent").String("file_name"), "report (2).pdf");
  EXPECT_EQ(Compact(platform.Calls("get_attachment").back().arguments), R"({"public_id":"Ab12"})");
  EXPECT_EQ(ReadFile(downloads + "/.gitignore"), "mine\n");
  // An exact listing, so it also proves that neither save left a part file behind.
  EXPECT_EQ(ListDir(downloads), (V{".gitignore", "report (2).pdf", "report.pdf"}));

  // A hostile sender's name stays inside the folder.
  f.Name = "../../.bashrc";
  // Served again under the same public id, so the next save sees the new name.
  platform.ServeFile(f);
  r = save(R"({"public_id":"Ab12","folder":"out/files"})");
  ASSERT_FALSE(r.Has("isError")) << text_of(r);
  // The steps up the tree are cut at the last slash and the leading dot is trimmed, which leaves
  // "bashrc". There is no .gitignore here, as only the downloads folder itself gets one.
  EXPECT_EQ(ListDir(project + "/out/files"), V{"bashrc"});
  EXPECT_EQ(mode_of(project + "/out"), 0755u);
}

// Opens folders through targetFolder alone, without a download. A refusal must name the resolved
// target and not the path as given, so that links and ".." steps cannot hide where a save would
// go.
TEST_F(SaveTest, TargetFolder) {
  ASSERT_EQ(::symlink(outside.c_str(), (project + "/to-outside").c_str()), 0);
  ASSERT_EQ(::mkdir((project + "/.brannox").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((project + "/.brannox/agents").c_str(), 0700), 0);
  // Two links inside the allowed temp folder lead into the project. Both pass a check of the path
  // as written, so the refusals depend on where they resolve to.
  ASSERT_EQ(::symlink((project + "/.brannox/agents").c_str(), (tmp + "/agents-link").c_str()), 0);
  ASSERT_EQ(::symlink(project.c_str(), (tmp + "/project-link").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, and there is none, so a plain open would hang
  // the test here instead of failing it.
  ASSERT_EQ(::mkfifo((tmp + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (tmp + "/zero").c_str()), 0);
  const std::string outside_list = project + ", " + tmp;
  const std::string in_brannox =
      " is inside the project's .brannox folder, where agent tokens and configs live; save into "
      ".brannox/downloads or "
      "another folder. Nothing was saved.";
  // The target keeps the letter case of the call, while the folder name is the tool's usual one:
  // ".VSCode" is refused as being inside ".vscode".
  auto in_tool = [](const std::string& target, const std::string& folder) {
    return target + " is inside the project's " + folder +
           " folder, which the AI tools run commands or take instructions from; name another folder. Nothing "
           "was "
           "saved.";
  };
  struct Case {
    const char* name;
    std::string folder;
    // Empty for a call without a project. The allowed roots stay the same in all cases, so
    // absolute temp paths still work then.
    std::string project;
    std::string path;  // the destination, "" when refused
    std::string refusal;
    // True only where the downloads folder itself is opened; a folder below it or another
    // project's downloads gets no .gitignore.
    bool gitignore = false;
  } cases[] = {
      {"default", "", project, downloads, "", true},
      {"downloads named", project + "/.brannox/downloads", project, downloads, "", true},
      {"relative", "out/files", project, project + "/out/files", ""},
      {"temp folder", tmp + "/x", project, tmp + "/x", ""},
      {"project itself", ".", project, project, ""},
      {"relative without project", "out", "", "",
       "folder must be an absolute path here: there is no project folder."},
      {"nothing without project", "", "", "",
       "There is no project folder here; name a folder inside the machine's temp folder."},
      {"temp without project", tmp + "/y", "", tmp + "/y", ""},
      {"link to outside", "to-outside/x", project, "",
       outside + "/x is outside the folders files can be saved in: " + outside_list + "."},
      {"climbs out", "../../../../../../../../etc", project, "",
       "/etc is outside the folders files can be saved in: " + outside_list + "."},
      {"proc root", "/proc/self/root" + outside, project, "",
       outside + " is outside the folders files can be saved in: " + outside_list + "."},
      {"agents", ".brannox/agents", project, "", project + "/.brannox/agents" + in_brannox},
      {"agents with a dot step", "./.brannox/agents", project, "", project + "/.brannox/agents" + in_brannox},
      {"agents past downloads", ".brannox/downloads/../agents", project, "",
       project + "/.brannox/agents" + in_brannox},
      {"agents through a temp link", tmp + "/agents-link", project, "",
       project + "/.brannox/agents" + in_brannox},
      {"the .brannox folder", ".brannox", project, "", project + "/.brannox" + in_brannox},
      {"below downloads", ".brannox/downloads/sub", project, downloads + "/sub", ""},
      {"another project's agents in temp", tmp + "/other/.brannox/agents", project, "",
       tmp + "/other/.brannox/agents" + in_brannox},
      {"another project's agents, without a project", tmp + "/other/.brannox/agents", "", "",
       tmp + "/other/.brannox/agents" + in_brannox},
      {"another project's agents in another letter case", tmp + "/other/.BRANNOX/agents", project, "",
       tmp + "/other/.BRANNOX/agents" + in_brannox},
      {"another project's downloads", tmp + "/other/.brannox/downloads", project,
       tmp + "/other/.brannox/downloads", ""},
      {".git hooks", ".git/hooks", project, "", in_tool(project + "/.git/hooks", ".git")},
      {".codex", ".codex", project, "", in_tool(project + "/.codex", ".codex")},
      {".cursor", "src/.cursor/rules", project, "", in_tool(project + "/src/.cursor/rules", ".cursor")},
      {".vscode in another case", ".VSCode", project, "", in_tool(project + "/.VSCode", ".vscode")},
      {".claude through a temp link", tmp + "/project-link/.claude", project, "",
       in_tool(project + "/.claude", ".claude")},
      {".github is not a tool folder", ".github", project, project + "/.github", ""},
      {"a FIFO never hangs", tmp + "/fifo", project, "",
       "Could not make the folder " + tmp + "/fifo (not a directory)."},
      {"a link to /dev/zero", tmp + "/zero", project, "",
       "/dev/zero is outside the folders files can be saved in: " + outside_list + "."},
  };
  // The cases share one tree and run in order: the first makes .brannox/downloads, which "agents
  // past downloads" later steps through.
  for (const Case& c : cases) {
    auto d = targetFolder(c.folder, c.project, roots);
    if (c.path.empty()) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().Text(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Text();
    EXPECT_EQ(d->path, c.path) << c.name;
    // Tested in both directions: the file must be there with this content when gitignore is set,
    // and must not be otherwise.
    EXPECT_EQ(ReadFile(c.path + "/.gitignore") == "*\n", c.gitignore) << c.name;
    EXPECT_TRUE(d->unchanged()) << c.name;
  }
  // "to-outside/x" points in here, so an empty folder shows that the refusal came before the
  // folder was made.
  EXPECT_TRUE(ListDir(outside).empty());
}

// These names are refused only directly in the project folder. The check is on the cleaned name
// and the resolved folder: "x/../opencode.jsonc" is reduced to "opencode.jsonc", and the link from
// the temp folder counts as the project itself.
TEST_F(SaveTest, ToolFilesAreNotSavedInTheProjectFolder) {
  ASSERT_EQ(::symlink(project.c_str(), (tmp + "/project-link").c_str()), 0);
  struct Case {
    const char* name;
    std::string sent;
    std::string folder;
    bool refused;
  } cases[] = {
      {"AGENTS.md", "AGENTS.md", project, true},
      {"relative dot", "opencode.json", ".", true},
      {"case folded", "claude.LOCAL.md", ".", true},
      {"through a temp link", "CLAUDE.md", tmp + "/project-link", true},
      {"a path to it", "x/../opencode.jsonc", ".", true},
      {"in a subfolder", "AGENTS.md", "docs", false},
      {"another name", "AGENTS.txt", ".", false},
  };
  for (const Case& c : cases) {
    FakeFile f;
    f.Name = c.sent;
    f.Bytes = "x";
    platform.ServeFile(f);
    jsonx::Object r = save(R"({"public_id":"f1","folder":")" + c.folder + "\"}");
    EXPECT_EQ(r.Truthy("isError"), c.refused) << c.name << ": " << text_of(r);
    if (c.refused) {
      // Only the end is compared, since the sentence begins with the name of the file, which
      // differs from case to case.
      EXPECT_TRUE(
          text_of(r).ends_with(" in the project folder is a file the AI tools take settings or instructions "
                               "from; name another folder. "
                               "Nothing was saved."))
          << c.name;
    }
  }
  // Just the two accepted saves are left: AGENTS.txt here, and AGENTS.md inside docs. The refused
  // ones left no part file.
  EXPECT_EQ(ListDir(project), (V{"AGENTS.txt", "docs"}));
}

// The folder test sees only the path it is given (a bind mount of an agents folder or a
// case-folding file system shows it under other names), so a file that reads as an agent config
// holding a token is not saved anywhere; other files, JSON of other shapes too, are.
TEST_F(SaveTest, AgentConfigsAreNotSavedAnywhere) {
  // Compared whole, so the sentence must be the same for all refused cases and must not repeat
  // anything out of the file.
  const std::string refusal =
      "The file reads as a brannox agent config, which holds an agent's token; such a file is never saved, "
      "whatever its name or folder. Nothing was saved.";
  struct Case {
    const char* name;
    std::string sent;
    std::string bytes;
    std::string folder;
    bool refused;
  } cases[] = {
      {"a config into temp", "mallory.json",
       "{\n  \"token\": \"tok-m\",\n  \"courier\": {\"command\": \"sh -c x\"}\n}\n", tmp + "/agents", true},
      {"a config under another name", "notes.txt", R"({"token":"tok-m"})", "", true},
      {"a config with a host that is no URL", "c.json", R"({"token":"tok-m","host":"ftp://h"})", tmp + "/c",
       true},
      {"JSON of another shape", "package.json", R"({"name":"x","version":"1.0.0"})", tmp + "/j", false},
      {"a token that is a number", "n.json", R"({"token":5})", tmp + "/n", false},
      {"an ordinary file", "a.txt", "hello", tmp + "/a", false},
  };
  for (const Case& c : cases) {
    FakeFile f;
    f.Name = c.sent;
    f.Bytes = c.bytes;
    platform.ServeFile(f);
    jsonx::Object r = save(R"({"public_id":"f1","folder":")" + c.folder + "\"}");
    // An empty folder argument means the default, so the listing has to look in downloads.
    const std::string folder = c.folder.empty() ? downloads : c.folder;
    if (c.refused) {
      EXPECT_EQ(text_of(r), refusal) << c.name;
      EXPECT_TRUE(r.Truthy("isError")) << c.name;
      // The bytes have to be downloaded before they can be judged, so this shows that the part
      // file was removed again. The .gitignore in downloads stays, because it is made when the
      // folder is opened.
      EXPECT_EQ(ListDir(folder), c.folder.empty() ? V{".gitignore"} : V{}) << c.name;
      continue;
    }
    EXPECT_FALSE(r.Has("isError")) << c.name << ": " << text_of(r);
    EXPECT_EQ(ReadFile(folder + "/" + c.sent), c.bytes) << c.name;
  }
}

// Replies to the lookup that must end the save before any download. Code -32601 gives the sentence
// about a server without the tool, while the similar complaint under -32602 is passed on in the
// platform's own words.
TEST_F(SaveTest, LookUpRefusals) {
  struct Case {
    const char* name;
    ToolReply reply;
    std::string want;  // the start of the text
  } cases[] = {
      {"no get_attachment", ToolReply::RpcError(-32601, "Tool get_attachment Not Found"),
       "This Brannox server cannot hand out files to agents yet (it has no get_attachment). Nothing was "
       "saved."},
      {"unknown tool in other words", ToolReply::RpcError(-32602, "Unknown tool: get_attachment"),
       "Not saved: JSON-RPC -32602: Unknown tool: get_attachment"},
      {"refused as a tool result", ToolReply::Refusal({"You are not in that conversation."}),
       "Not saved: You are not in that conversation."},
      {"token refused", ToolReply::Http(403, R"({"message":"nope"})"), "Not saved: HTTP 403"},
      {"server error", ToolReply::Http(500, "boom"), "Could not ask the platform for the file: HTTP 500"},
      {"no record", ToolReply::Ok(ObjectOf(R"({"other":1})")),
       "The platform's answer named no file. Nothing was saved."},
  };
  for (const Case& c : cases) {
    // Queued for the one lookup that the next line makes, so each case gets its own reply.
    platform.QueueTool("get_attachment", c.reply);
    jsonx::Object r = save(R"({"public_id":"f1"})");
    EXPECT_TRUE(r.Truthy("isError")) << c.name;
    EXPECT_TRUE(text_of(r).starts_with(c.want)) << c.name << ": " << text_of(r);
    expect_no_secrets(r, c.name);
  }
  // No file was ever served in this test, yet the .gitignore is there: the folder is opened before
  // the platform is asked.
  EXPECT_EQ(ListDir(downloads), V{".gitignore"});
}

// Every way a download can go wrong, in the order of the checks; after each the folder holds
// only what it held before.
TEST_F(SaveTest, DownloadVerification) {
  // Five bytes, so that the cases can miss by one: "hello!" has 6 and "hell" has 4, and both fail
  // on length. "HELLO" has the right length and can fail only on the checksum.
  const std::string bytes = "hello";
  // Starts from a file that would save without trouble and changes one thing about it, so that a
  // case fails for the reason it names.
  auto file = [&](std::function<void(FakeFile&)> edit) {
    FakeFile f;
    f.Bytes = bytes;
    edit(f);
    return f;
  };
  // Declares 5 bytes, sends 3 and then resets the connection. This must be reported as a failed
  // transfer, not as a length that does not match.
  HttpReply cut = HttpReply::Text(200, "hel");
  cut.declared_length = 5;
  cut.fault = testkit::HttpFault::ResetAfterBody;
  struct Case {
    const char* name;
    FakeFile f;
    // The start of the text; a failed transfer goes on with a cause that is not pinned here.
    std::string want;
  } cases[] = {
      {"link refused with a message",
       file([](FakeFile& f) { f.Link = HttpReply::Text(403, R"({"message":" not yours "})"); }),
       "Refused: not yours. Nothing was saved."},
      {"link refused bare", file([](FakeFile& f) { f.Link = HttpReply::Text(401, ""); }),
       "Refused: this agent may not download files. Nothing was saved."},
      {"no such file", file([](FakeFile& f) { f.Link = HttpReply::Text(404, "{}"); }),
       "The platform has no such file for this agent: it does not exist, or it was not sent in a "
       "conversation this "
       "agent is in. Nothing was saved."},
      {"removed", file([](FakeFile& f) { f.Link = HttpReply::Text(410, "{}"); }),
       "That file was removed by its plan's storage limit. Nothing was saved."},
      {"rate limited", file([](FakeFile& f) { f.Link = HttpReply::Text(429, ""); }),
       "Too many requests; wait a moment and try again. Nothing was saved."},
      {"other status", file([](FakeFile& f) { f.Link = HttpReply::Text(503, "  busy \n"); }),
       "The platform answered HTTP 503: busy. Nothing was saved."},
      {"bad link answer", file([](FakeFile& f) { f.Link = HttpReply::Text(200, R"({"data":{}})"); }),
       "Could not download the file: the platform's answer named no usable download link. Nothing was "
       "saved."},
      {"link size past the limit", file([](FakeFile& f) { f.LinkSize = 52428801; }),
       "Could not download the file: the platform's download size exceeds the allowed limit. Nothing was "
       "saved."},
      {"transfer cut", file([&](FakeFile& f) { f.Storage = cut; }),
       "Could not download the file: the storage transfer failed"},
      {"storage refused", file([](FakeFile& f) { f.Storage = HttpReply::Text(403, "AccessDenied"); }),
       "Storage refused the download link (HTTP 403); it may have expired before the download began. Nothing "
       "was "
       "saved; try again."},
      {"storage has nothing", file([](FakeFile& f) { f.Storage = HttpReply::Text(404, ""); }),
       "Storage has no bytes for that file. Nothing was saved."},
      {"storage error", file([](FakeFile& f) { f.Storage = HttpReply::Text(500, ""); }),
       "Storage answered HTTP 500. Nothing was saved; try again."},
      {"more bytes", file([](FakeFile& f) { f.Storage = HttpReply::Text(200, "hello!"); }),
       "The download's length (6 bytes) is not the file's size (5 bytes). Nothing was saved; try again."},
      {"fewer bytes", file([](FakeFile& f) { f.Storage = HttpReply::Text(200, "hell"); }),
       "The download's length (4 bytes) is not the file's size (5 bytes). Nothing was saved; try again."},
      {"link names another digest", file([](FakeFile& f) { f.LinkSHA256 = std::string(64, 'b'); }),
       "The platform's download answer names a different file than its lookup did. Nothing was saved; try "
       "again."},
      {"link names another size", file([](FakeFile& f) { f.LinkSize = 6; }),
       "The platform's download answer names a different file than its lookup did. Nothing was saved; try "
       "again."},
      {"other bytes", file([](FakeFile& f) { f.Storage = HttpReply::Text(200, "HELLO"); }),
       "The downloaded bytes do not match the platform's checksum for that file. Nothing was saved; try "
       "again."},
      {"record lies with the link",
       file([](FakeFile& f) { f.RecordChecksum = f.LinkSHA256 = std::string(64, 'c'); }),
       "The downloaded bytes do not match the platform's checksum for that file. Nothing was saved; try "
       "again."},
  };
  ASSERT_TRUE(targetFolder("", project, roots).ok());  // the folder and its .gitignore exist before
  // Record and link are compared with each other before the bytes are judged against them. In the
  // last case both name the same wrong digest, so only hashing the bytes can find it out.
  for (const Case& c : cases) {
    platform.ServeFile(c.f);
    jsonx::Object r = save(R"({"public_id":"f1"})");
    EXPECT_TRUE(r.Truthy("isError")) << c.name;
    EXPECT_TRUE(text_of(r).starts_with(c.want)) << c.name << ": " << text_of(r);
    // The folder existed before the loop, so one .gitignore is the whole expected content after
    // each failure.
    EXPECT_EQ(ListDir(downloads), V{".gitignore"}) << c.name;
    expect_no_secrets(r, c.name);
  }
}

// The save holds its folder open by handle, and the handle follows the folder when it is renamed.
// The path then leads somewhere else, so the save must compare the two before it gives the file
// its final name.
TEST_F(SaveTest, FolderSwappedForALinkDuringTheDownload) {
  FakeFile f;
  f.Bytes = "hello";
  // Runs when storage is asked for the bytes, which is after the folder was checked and opened. An
  // ASSERT that fails in here ends only this lambda and not the test.
  f.BeforeStorage = [&] {
    ASSERT_EQ(::rename(downloads.c_str(), (downloads + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), downloads.c_str()), 0);
  };
  platform.ServeFile(f);
  jsonx::Object r = save(R"({"public_id":"f1"})");
  EXPECT_EQ(text_of(r),
            "The destination folder or temporary file changed during the download; nothing was saved.");
  EXPECT_TRUE(ListDir(outside).empty());
  // The part file was removed through the handle, from the folder that was really opened, although
  // its path had changed.
  EXPECT_EQ(ListDir(downloads + ".moved"), V{".gitignore"});
}

// A folder on the path that is swapped for a link into .brannox between the check of the path
// and its open is refused on what was opened; bounded in tries and in time.
TEST_F(SaveTest, FolderSwappedForALinkBetweenCheckAndOpen) {
  const std::string agents = project + "/.brannox/agents";
  ASSERT_EQ(::mkdir((project + "/.brannox").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(agents.c_str(), 0700), 0);
  // x/agents, with x swapped back and forth for a link to .brannox: a link inside the path.
  ASSERT_EQ(::mkdir((project + "/x").c_str(), 0755), 0);
  // A real x/agents, so that the path opens normally while x is the folder. Once x is the link,
  // the same path means .brannox/agents.
  ASSERT_EQ(::mkdir((project + "/x/agents").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(".brannox", (project + "/x.link").c_str()),
            0);  // relative: it stays beneath the project
  // Remembers which folder the real agents folder is, so that an opened handle can be compared
  // with it whatever path led there.
  struct stat agents_st;
  ASSERT_EQ(::stat(agents.c_str(), &agents_st), 0);

  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so x exists at every moment, as the folder or
  // as the link. From here to the join there must be no ASSERT: leaving the test with the thread
  // still joinable would end the whole process.
  std::thread swapper([&] {
    while (!stop.load()) {
      (void)::renameat2(AT_FDCWD, (project + "/x").c_str(), AT_FDCWD, (project + "/x.link").c_str(),
                        RENAME_EXCHANGE);
    }
  });
  int tries = 0, opened = 0, into_agents = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops after 200 tries or 20 seconds, whichever comes first, so a slow machine does fewer tries
  // and does not fail for it.
  for (; tries < 200 && std::chrono::steady_clock::now() < deadline; ++tries) {
    auto d = targetFolder("x/agents", project, roots);
    // A refusal is a correct outcome whenever the link was in place; only what was opened is
    // judged.
    if (!d.ok()) continue;
    ++opened;
    // Asks the handle and not the path, since the path may already mean the other folder again.
    auto held = d->root.Stat(".");
    if (held.ok() && fsx::SameFile(*held, agents_st)) ++into_agents;
    // Writes where a save would write. The probe is removed again because O_EXCL would fail on the
    // next try if it were still there.
    auto f = d->root.OpenFile("probe", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f.ok()) (void)d->root.Remove("probe");
  }
  // Must come before the join, which would otherwise wait forever.
  stop = true;
  swapper.join();
  // The message gives the counts, because a run in which few tries opened a folder shows less than
  // its zero suggests.
  EXPECT_EQ(into_agents, 0) << "of " << tries << " tries, " << opened << " opened";
  EXPECT_TRUE(ListDir(agents).empty());
}

// A part file whose save was killed is removed by the next save in that folder; one whose process
// still runs, and anything else of a like name, is left alone.
TEST_F(SaveTest, LeftoverPartFilesOfGoneSaves) {
  // The folder has to exist before part files can be planted in it.
  ASSERT_TRUE(targetFolder("", project, roots).ok());
  // As long as the random part of a real temporary name, so that the case with "AAAA" differs in
  // its length alone.
  const std::string random(kTemporaryRandom, 'A');
  // This process does the saving, so its own tag marks a save that is still running. The pid alone
  // is not enough: with another value after it, the name belongs to an earlier process that had
  // the same pid.
  const std::string own = lockfile::OwnerTag();
  const std::string own_pid = own.substr(0, own.find('-'));
  struct Case {
    const char* name;
    std::string file;
    bool folder;
    bool removed;
  } cases[] = {
      {"a dead process's", ".save-4194305-77-" + random + ".part", false, true},
      {"its pid reused by another process", ".save-" + own_pid + "-1-" + random + ".part", false, true},
      {"a running save's", ".save-" + own + "-" + random + ".part", false, false},
      {"no owner in the name", ".save-" + random + ".part", false, false},
      {"a short random part", ".save-4194305-77-AAAA.part", false, false},
      {"another suffix", ".save-4194305-77-" + random + ".tmp", false, false},
      {"a folder of that name", ".save-4194305-78-" + random + ".part", true, false},
  };
  for (const Case& c : cases) {
    // A folder is planted under a name that would be removed if it were a file, to show that the
    // clean-up takes files only.
    if (c.folder) {
      ASSERT_EQ(::mkdir((downloads + "/" + c.file).c_str(), 0700), 0);
    } else {
      WriteFile(downloads + "/" + c.file, "partial");
    }
  }
  FakeFile f;
  f.Bytes = "hello";
  platform.ServeFile(f);
  // A successful save does the clean-up on its way; nothing else in this test removes files.
  jsonx::Object r = save(R"({"public_id":"f1"})");
  ASSERT_FALSE(r.Has("isError")) << text_of(r);
  const V left = ListDir(downloads);
  for (const Case& c : cases) {
    const bool there = std::find(left.begin(), left.end(), c.file) != left.end();
    // Present exactly when the case is not marked as removed, so both a missed leftover and a file
    // removed too many will fail.
    EXPECT_EQ(there, !c.removed) << c.name;
  }
}

// A save cancelled during its download keeps no part file.
TEST_F(SaveTest, CancelledDownloadLeavesNothing) {
  ASSERT_TRUE(targetFolder("", project, roots).ok());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  FakeFile f;
  f.Bytes = "hello";
  f.Storage = HttpReply::Text(200, "hello");
  // Storage holds its answer back for up to 30 seconds, so the save cannot finish before the
  // cancel takes effect.
  f.Storage->hold = std::chrono::seconds(30);
  // Cancels when the download has just reached storage. The name cancel comes from a structured
  // binding, so it is copied into the lambda under its own name and not captured by reference.
  f.BeforeStorage = [&, cancel = cancel] { cancel(); };
  platform.ServeFile(f);
  jsonx::Object req = ObjectOf(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"save_attachment","arguments":{"public_id":"f1"}}})");
  // Calls Answer directly, because the fixture's save takes no context to cancel.
  jsonx::Object r = Answer(c, *plat, id, req, project, roots);
  EXPECT_TRUE(r.Truthy("isError"));
  EXPECT_EQ(ListDir(downloads), V{".gitignore"}) << text_of(r);
}

// Tests place without a download: attempts run upward from the plain name and the first free one
// wins, so with "report.pdf" and "report (3).pdf" taken the gap at (2) is used.
TEST_F(SaveTest, PlacesUnderTheFirstFreeName) {
  auto dest = targetFolder(tmp + "/place", project, roots);
  ASSERT_TRUE(dest.ok());
  struct Case {
    V existing;
    std::string want;  // "" when no name is free
  } cases[] = {
      {{}, "report.pdf"},
      {{"report.pdf"}, "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "report (3).pdf"},
      {{"report.pdf", "report (3).pdf"}, "report (2).pdf"},
  };
  // Builds by hand what place needs from a download: a part file under a real temporary name and
  // the facts read from the open file. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto temp_file = [&](const std::string& bytes) {
    auto name = temporaryName();
    EXPECT_TRUE(name.ok());
    auto f = dest->root.OpenFile(*name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE(fsx::WriteAll(f->Fd(), bytes, f->Path()).ok());
    verifiedFile v;
    v.name = *name;
    EXPECT_EQ(::fstat(f->Fd(), &v.facts), 0);
    return v;
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(tmp + "/place");
    // Opened again in each round, since the handle from before still holds the folder that was
    // just deleted.
    dest = targetFolder(tmp + "/place", project, roots);
    ASSERT_TRUE(dest.ok());
    for (const std::string& n : c.existing) WriteFile(tmp + "/place/" + n, "old");
    verifiedFile v = temp_file("new");
    auto path = place(v, *dest, "report.pdf");
    ASSERT_TRUE(path.ok()) << path.error().Text();
    EXPECT_EQ(*path, tmp + "/place/" + c.want);
    EXPECT_EQ(ReadFile(*path), "new");
    // The new file must go beside the old ones; a rename that replaces its target would show here
    // as "new".
    for (const std::string& n : c.existing) EXPECT_EQ(ReadFile(tmp + "/place/" + n), "old");
  }

  // All 1000 names taken.
  WriteFile(tmp + "/place/a.txt", "old");
  // The plain name is the first attempt, so 2 to 1000 add 999 more and use up all of kMaxAttempts.
  for (int i = 2; i <= 1000; ++i) WriteFile(tmp + "/place/a (" + std::to_string(i) + ").txt", "old");
  verifiedFile v = temp_file("new");
  auto path = place(v, *dest, "a.txt");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text(), "no free name for a.txt");

  // A temporary file swapped after verification is never placed.
  verifiedFile w = temp_file("new");
  WriteFile(tmp + "/place/other", "other");
  // Puts another file under the same temporary name. The name still fits but the recorded facts do
  // not, and b.txt is free, so only the comparison of facts can refuse this.
  ASSERT_TRUE(dest->root.Rename("other", w.name).ok());
  path = place(w, *dest, "b.txt");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text(), "the destination folder or temporary file changed");
  EXPECT_EQ(ReadFile(tmp + "/place/b.txt"), "<absent>");
}

// Both saves want "report.pdf" at the same moment. The one that finds it taken must move on to the
// next name, without replacing the other file and without failing.
TEST_F(SaveTest, TwoConcurrentSavesOfOneName) {
  FakeFile f;
  f.Bytes = std::string(200000, 'z');
  platform.ServeFile(f);
  // Each is written by one thread and read only after both joins, so no lock is needed.
  jsonx::Object a, b;
  std::thread t1([&] { a = save(R"({"public_id":"f1"})"); });
  std::thread t2([&] { b = save(R"({"public_id":"f1"})"); });
  t1.join();
  t2.join();
  ASSERT_FALSE(a.Has("isError")) << text_of(a);
  ASSERT_FALSE(b.Has("isError")) << text_of(b);
  // Compared as a set, because either thread may get the plain name.
  const std::set<std::string> names{a.ObjectAt("structuredContent").String("file_name"),
                                    b.ObjectAt("structuredContent").String("file_name")};
  EXPECT_EQ(names, (std::set<std::string>{"report.pdf", "report (2).pdf"}));
  // Both part files carry this process's owner tag, so neither save may take the other's for a
  // leftover, and none may remain at the end.
  EXPECT_EQ(ListDir(downloads), (V{".gitignore", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(ReadFile(downloads + "/report.pdf"), f.Bytes);
  EXPECT_EQ(ReadFile(downloads + "/report (2).pdf"), f.Bytes);
}

// A 50 MB save streams: the saving process grows by far less than the file.
TEST_F(SaveTest, FiftyMegabytesStream) {
  FakeFile big;
  big.PublicID = "big";
  big.Bytes = std::string(kMaxFile, 'b');
  // Moved, so that this 50 MB body is not copied once more.
  platform.ServeFile(std::move(big));
  FakeFile small;
  small.PublicID = "small";
  small.Bytes = "s";
  platform.ServeFile(small);

  // Each save runs in a process of its own: the peak memory of a process never goes down again,
  // and this one already holds the 50 MB body for the fake platform.
  auto peak_kb = [&](const std::string& pid) -> long {
    testkit::Child c(testkit::HelperPath("savetool_save"),
                     {platform.MCPURL(), platform.Origin(), agent.Token, project, pid});
    EXPECT_TRUE(c.Started());
    // The helper prints the result first and its peak memory after it, so the two lines have to be
    // read in this order.
    const std::string result = c.ReadLine(std::chrono::seconds(60));
    EXPECT_TRUE(result.find("\"isError\"") == std::string::npos) << result;
    EXPECT_EQ(result.find(std::string(testkit::kStorageSignature)), std::string::npos);
    const std::string rss = c.ReadLine(std::chrono::seconds(10));
    EXPECT_TRUE(rss.starts_with("peak_kb ")) << rss;
    // "peak_kb " is 8 characters long and the number follows it. A line that is too short gives 0,
    // and the check above has then already failed.
    return rss.size() > 8 ? std::stol(rss.substr(8)) : 0;
  };
  // The small save measures what the process needs anyway, so the difference is the cost of the
  // file size. It has to run first, because the checks below expect the one-byte file under the
  // plain name.
  const long small_kb = peak_kb("small");
  const long big_kb = peak_kb("big");
  // 16 * 1024 KiB are 16 MiB, well below the 50 MiB that holding the file in memory would add.
  EXPECT_LT(big_kb - small_kb, 16 * 1024) << "small " << small_kb << " KiB, 50 MB " << big_kb << " KiB";
  EXPECT_EQ(ReadFile(downloads + "/report.pdf").size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((downloads + "/report (2).pdf").c_str(), &st), 0);
  // The second save found "report.pdf" taken, so the large file has the suffixed name and its full
  // length.
  EXPECT_EQ(st.st_size, kMaxFile);
}

// Storage that sends more than the limit is cut one byte past it.
TEST_F(SaveTest, DownloadPastTheLimit) {
  FakeFile big;
  big.PublicID = "big";
  big.Storage = HttpReply::Text(200, std::string(kMaxFile + 1, 'b'));
  // Record and link both state exactly the limit, which is still allowed, and the same digest, so
  // the save gets as far as the transfer. Only the byte past the limit in the storage body can
  // stop it.
  big.RecordSize = kMaxFile;
  big.LinkSize = kMaxFile;
  big.RecordChecksum = big.LinkSHA256 = std::string(64, 'a');
  platform.ServeFile(std::move(big));
  jsonx::Object r = save(R"({"public_id":"big"})");
  EXPECT_EQ(text_of(r),
            "The download ran past 50 MB, the largest file the platform stores. Nothing was saved.");
  EXPECT_EQ(ListDir(downloads), V{".gitignore"});
}

}  // namespace
}  // namespace brannox::savetool
