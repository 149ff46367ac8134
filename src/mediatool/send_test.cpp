/*
 * Drives Answer with tools/call requests for send_media_message and checks which files get
 * uploaded, which are refused and with what exact text. Most tests share a fixture that builds
 * fresh folders on disk, sends through an uploader which keeps the body in memory, and compares
 * its call count before and after. Two hooks open timing windows: afterCheck runs a change once
 * the path has been checked, and before_read runs one just before the body is read. The last test
 * swaps the recorder for the real HTTP client against a fake platform.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mediatool/internal.h"
#include "mediatool/mediatool.h"
#include "netx/client.h"
#include "pathx/pathx.h"
#include "testing/bodysource.h"
#include "testing/fakeplatform.h"
#include "testing/json.h"
#include "testing/rerun.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::mediatool {
namespace {

using testkit::ObjectOf;
using testkit::TempDir;
using testkit::WriteFile;

// Records what would have been uploaded.
class RecordingUploader : public Uploader {
 public:
  // The override is const, so the recorded state has to be mutable. The reply is a fixed 201
  // whatever the body held, so an error text seen by a test cannot come from this reply.
  std::tuple<int, std::string, Err> PostMedia(const ctx::Ctx&, const mcpclient::Identity&,
                                              std::shared_ptr<const netx::BodySource> body,
                                              std::string_view content_type) const override {
    // Counted before the body is read, so an upload that breaks off halfway still counts as a
    // call.
    ++calls;
    // Runs after Answer has handed over the body but before a byte is read from it here, which
    // lets a test change the file in between.
    if (before_read) before_read();
    last_body = testkit::ReadBody(*body);
    last_type = content_type;
    return {201, R"({"id":77})", nullptr};
  }
  std::function<void()> before_read;
  mutable int calls = 0;
  mutable std::string last_body;
  mutable std::string last_type;
};

// Needs a result with at least one content item; neither the lookup nor the index is checked.
std::string text_of(const jsonx::Object& result) {
  return result.Find("content")->AsList()->items()[0].AsObject().String("text");
}

// extra is pasted into the JSON text after the conversation id, so it must be empty or start with
// a comma, as in ,"caption":"hi". The path goes in through Set instead, so a quote in a file name
// needs no escaping by the caller.
jsonx::Object send_call(const std::string& path, const std::string& extra = "") {
  jsonx::Object args = ObjectOf(R"({"conversation_id":3)" + extra + "}");
  args.Set("file_path", path);
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", "send_media_message");
  params.Set("arguments", args);
  jsonx::Object req = ObjectOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
  req.Set("params", params);
  return req;
}

// The expected messages contain resolved paths, so the temp folder's own path must be resolved too
// in case it runs through a symlink. A path that cannot be resolved comes back unchanged; free
// accepts the null pointer of that case.
std::string real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  ::free(r);
  return out;
}

// What follows the path in the refusal of a file in a .brannox folder, and of one that reads as
// an agent config.
const std::string kAgentsRefusal =
    " is inside the project's .brannox folder, where agent tokens and configs live; of that folder only "
    ".brannox/downloads can be sent from. Nothing was sent.";
// Judged by content, not by place. Where a file falls under both rules, the tests expect the
// folder's refusal: alice.json holds a token, yet is refused with kAgentsRefusal.
const std::string kTokenRefusal =
    " reads as a brannox agent config, which holds an agent's token; such a file is never sent, whatever "
    "its name or folder. Nothing was sent.";

// A project folder P and a temp folder T as the allowed folders, and a folder O outside both.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(base.Join("p/a.txt"), "hello");
    // Resolved only after the write above has put a file there, since realpath fails on a folder
    // that does not exist yet. The same order holds for t and o below.
    p = real(base.Join("p"));
    WriteFile(base.Join("t/t.txt"), "temp");
    WriteFile(base.Join("o/secret.txt"), "secret");
    WriteFile(base.Join("p/.brannox/agents/alice.json"), R"({"token":"tok"})");
    WriteFile(base.Join("p/.brannox/downloads/got.txt"), "got");
    WriteFile(base.Join("t/other/.brannox/agents/bob.json"), R"({"token":"tok-bob"})");
    WriteFile(base.Join("t/other/.brannox/downloads/sent.txt"), "sent");
    t = real(base.Join("t"));
    o = real(base.Join("o"));
    // Order matters to the expectations: relative paths resolve under p, and refusals list the
    // folders as p, then t.
    roots = {p, t};
  }
  // The hook outlives a single test and may hold references to a test's locals, so it is cleared
  // even when a test returns early.
  void TearDown() override { afterCheck() = nullptr; }

  // The identity can stay empty because RecordingUploader ignores it.
  jsonx::Object send(const std::string& path, const std::vector<std::string>& with_roots) {
    return Answer(ctx::Background(), uploader, mcpclient::Identity{}, send_call(path), with_roots);
  }

  TempDir base;
  std::string p, t, o;
  std::vector<std::string> roots;
  RecordingUploader uploader;
};

TEST_F(SendTest, OnlyFilesInsideTheAllowedFolders) {
  // Set-up calls are asserted, since a link that was not made would turn a refusal case into a
  // plain missing file. The hard links also rely on p, t and o lying under one base folder, as a
  // hard link cannot cross file systems.
  ASSERT_EQ(::symlink((o + "/secret.txt").c_str(), (p + "/out-link").c_str()), 0);
  ASSERT_EQ(::symlink((t + "/t.txt").c_str(), (p + "/tmp-link").c_str()), 0);
  // Together with the next link this gives p/chain -> o/back -> p/a.txt. The middle step lies
  // outside, but the end is inside, so the file is sent: the final target decides, not the steps
  // on the way.
  ASSERT_EQ(::symlink((o + "/back").c_str(), (p + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((p + "/a.txt").c_str(), (o + "/back").c_str()), 0);
  ASSERT_EQ(::symlink((p + "/.brannox/agents/alice.json").c_str(), (t + "/agent-link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (p + "/zero").c_str()), 0);
  ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0600), 0);
  // A hard link has no target to resolve, so the path p/alice.json shows nothing of the agents
  // folder. It must still be refused with the folder's message, while the link to a download made
  // below must pass.
  ASSERT_EQ(::link((p + "/.brannox/agents/alice.json").c_str(), (p + "/alice.json").c_str()), 0);
  ASSERT_EQ(::link((p + "/.brannox/agents/alice.json").c_str(), (t + "/alice.json").c_str()), 0);
  ASSERT_EQ(::link((p + "/.brannox/downloads/got.txt").c_str(), (p + "/got-link.txt").c_str()), 0);
  ASSERT_EQ(::link((p + "/a.txt").c_str(), (p + "/a-link.txt").c_str()), 0);
  const std::string outside_list = p + ", " + t;

  struct Case {
    const char* name;
    std::string path;
    std::string sent;     // the resolved file sent; "" when refused
    std::string refusal;  // the refusal text
  } cases[] = {
      {"relative inside", "a.txt", p + "/a.txt", ""},
      {"absolute in temp", t + "/t.txt", t + "/t.txt", ""},
      {"climbs out", "../../../../../../../../etc/passwd", "",
       "/etc/passwd is outside the folders files can be sent from: " + outside_list + "."},
      {"absolute outside", o + "/secret.txt", "",
       o + "/secret.txt is outside the folders files can be sent from: " + outside_list + "."},
      {"link to outside", "out-link", "",
       p + "/out-link is outside the folders files can be sent from: " + outside_list + "."},
      {"link into temp", "tmp-link", t + "/t.txt", ""},
      {"chain out and back", "chain", p + "/a.txt", ""},
      {"through /proc/self/root inside", "/proc/self/root" + p + "/a.txt", p + "/a.txt", ""},
      {"through /proc/self/root outside", "/proc/self/root/etc/passwd", "",
       "/proc/self/root/etc/passwd is outside the folders files can be sent from: " + outside_list + "."},
      {"a folder", t, "", t + " is not a file."},
      {"missing", "nope.txt", "", "There is no file at " + p + "/nope.txt."},
      {"a FIFO", "fifo", "", p + "/fifo is not a file."},
      {"a link to /dev/zero", "zero", "", p + "/zero is not a file."},
      {"agent config", ".brannox/agents/alice.json", "", p + "/.brannox/agents/alice.json" + kAgentsRefusal},
      {"agent config with a dot step", "./.brannox/agents/alice.json", "",
       p + "/.brannox/agents/alice.json" + kAgentsRefusal},
      {"agent config past downloads", ".brannox/downloads/../agents/alice.json", "",
       p + "/.brannox/agents/alice.json" + kAgentsRefusal},
      {"agent config through a temp link", t + "/agent-link", "", t + "/agent-link" + kAgentsRefusal},
      {"downloads are open", ".brannox/downloads/got.txt", p + "/.brannox/downloads/got.txt", ""},
      {"another project's agent config in temp", t + "/other/.brannox/agents/bob.json", "",
       t + "/other/.brannox/agents/bob.json" + kAgentsRefusal},
      {"another project's downloads are open", t + "/other/.brannox/downloads/sent.txt",
       t + "/other/.brannox/downloads/sent.txt", ""},
      {"a hard link to an agent config", "alice.json", "", p + "/alice.json" + kAgentsRefusal},
      {"a hard link to an agent config in temp", t + "/alice.json", "", t + "/alice.json" + kAgentsRefusal},
      {"a hard link to a download", "got-link.txt", p + "/got-link.txt", ""},
      {"a hard link to a file of the project", "a-link.txt", p + "/a-link.txt", ""},
  };
  for (const Case& c : cases) {
    // The recorder is shared by the whole table, so each case compares against the count at its
    // own start.
    const int calls = uploader.calls;
    jsonx::Object r = send(c.path, roots);
    if (c.sent.empty()) {
      EXPECT_TRUE(r.Truthy("isError")) << c.name;
      EXPECT_EQ(text_of(r), c.refusal) << c.name;
      EXPECT_EQ(uploader.calls, calls) << c.name;
      continue;
    }
    EXPECT_FALSE(r.Has("isError")) << c.name << ": " << text_of(r);
    EXPECT_EQ(uploader.calls, calls + 1) << c.name;
    // The announced name is that of the resolved file: sending tmp-link must give
    // filename="t.txt", not "tmp-link".
    EXPECT_NE(uploader.last_body.find("filename=\"" + pathx::Base(c.sent) + "\""), std::string::npos)
        << c.name;
  }

  // With no allowed folders there is nothing to resolve a relative path against, so it is refused
  // before any question of whether the file exists.
  EXPECT_EQ(text_of(send("a.txt", {})), "file_path must be an absolute path here.");
  // An allowed folder that cannot be resolved is skipped, not fatal.
  EXPECT_FALSE(send(t + "/t.txt", {base.Join("gone"), t}).Has("isError"));
}

// The path test sees only the names it is given; a hard link, a copy or a name in another letter
// case shows the same bytes elsewhere. A file that reads as an agent config holding a token is
// refused wherever it lies, while other files (JSON ones too) and links to them are sent.
TEST_F(SendTest, ATokenIsNeverSentUnderAnotherName) {
  // Spread over several lines, while dave's config below is compact, so the layout of the JSON
  // must not matter.
  const std::string carol = "{\n  \"token\": \"tok-carol\",\n  \"host\": \"https://platform.example\"\n}\n";
  const std::string carol_at = t + "/other/.brannox/agents/carol.json";
  WriteFile(carol_at, carol);
  WriteFile(o + "/q/.brannox/agents/dave.json", R"({"token":"tok-dave"})");
  ASSERT_EQ(::link(carol_at.c_str(), (t + "/carol-link.json").c_str()), 0);
  ASSERT_EQ(::link(carol_at.c_str(), (p + "/carol.txt").c_str()), 0);
  ASSERT_EQ(::link(carol_at.c_str(), (t + "/other/.brannox/downloads/carol.json").c_str()), 0);
  // The original lies in o, which is not an allowed folder, and the new name ends in .png. Neither
  // its extension nor its distance from the allowed folders may hide the token.
  ASSERT_EQ(::link((o + "/q/.brannox/agents/dave.json").c_str(), (t + "/dave.png").c_str()), 0);
  ASSERT_EQ(::link((t + "/other/.brannox/downloads/sent.txt").c_str(), (t + "/sent-link.txt").c_str()), 0);
  ASSERT_EQ(::link((p + "/a.txt").c_str(), (t + "/a-link.txt").c_str()), 0);
  WriteFile(t + "/notes.txt", carol);
  WriteFile(t + "/cased/.BRANNOX/agents/carol.json", carol);
  // The host is not a usable web address, but the token is still there, so the file must be
  // refused all the same.
  WriteFile(t + "/bad-host.json", R"({"token":"tok-x","host":"ftp://h"})");
  // At the config reader's cap, and one byte past it (which no config can be).
  const auto padded = [](std::size_t size) {
    // The head is 26 bytes and the tail 2, so a size of 1048576 gets 1048548 letters of padding.
    // The size must be at least 28, or the unsigned subtraction wraps round.
    const std::string head = R"({"token":"tok-big","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // This file and the next differ by a single padding letter, so the change from refused to sent
  // can come only from the size.
  WriteFile(t + "/at-cap.json", padded(1024 * 1024));
  WriteFile(t + "/past-cap.json", padded(1024 * 1024 + 1));
  // From here on the files are near misses that must be sent: the rule wants a non-empty string
  // under "token" at the top level of an object.
  WriteFile(t + "/number-token.json", R"({"token":5})");
  WriteFile(t + "/empty-token.json", R"({"token":""})");
  WriteFile(t + "/nested.json", R"({"auth":{"token":"tok-n"}})");
  WriteFile(t + "/list.json", R"([{"token":"tok-l"}])");
  WriteFile(t + "/package.json", R"({"name":"x","version":"1.0.0"})");

  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // "" when the file is sent
  } cases[] = {
      {"a hard link in temp to another project's config", t + "/carol-link.json",
       t + "/carol-link.json" + kTokenRefusal},
      {"a hard link in the project", "carol.txt", p + "/carol.txt" + kTokenRefusal},
      {"a hard link in that project's downloads", t + "/other/.brannox/downloads/carol.json",
       t + "/other/.brannox/downloads/carol.json" + kTokenRefusal},
      {"a hard link to a config outside every allowed folder", t + "/dave.png",
       t + "/dave.png" + kTokenRefusal},
      {"a copy under another name", t + "/notes.txt", t + "/notes.txt" + kTokenRefusal},
      {"a copy in a .BRANNOX folder", t + "/cased/.BRANNOX/agents/carol.json",
       t + "/cased/.BRANNOX/agents/carol.json" + kAgentsRefusal},
      {"a config whose host is no URL", t + "/bad-host.json", t + "/bad-host.json" + kTokenRefusal},
      {"a config at the reader's cap", t + "/at-cap.json", t + "/at-cap.json" + kTokenRefusal},
      {"an ordinary file", "a.txt", ""},
      {"a hard link to an ordinary file", t + "/a-link.txt", ""},
      {"a hard link to another project's download", t + "/sent-link.txt", ""},
      {"past the reader's cap", t + "/past-cap.json", ""},
      {"a token that is a number", t + "/number-token.json", ""},
      {"an empty token", t + "/empty-token.json", ""},
      {"a token one level down", t + "/nested.json", ""},
      {"a list", t + "/list.json", ""},
      {"JSON of another shape", t + "/package.json", ""},
  };
  for (const Case& c : cases) {
    const int calls = uploader.calls;
    jsonx::Object r = send(c.path, roots);
    // The refusal text is compared in full, so a case also fails when the right file is refused by
    // the wrong rule.
    if (!c.refusal.empty()) {
      EXPECT_EQ(text_of(r), c.refusal) << c.name;
      EXPECT_TRUE(r.Truthy("isError")) << c.name;
      EXPECT_EQ(uploader.calls, calls) << c.name;
      continue;
    }
    EXPECT_FALSE(r.Has("isError")) << c.name << ": " << text_of(r);
    EXPECT_EQ(uploader.calls, calls + 1) << c.name;
  }
}

// Set in the environment of the rerun child; its presence tells the test body which of its two
// halves to run.
constexpr const char* kChildVar = "BRANNOX_MEDIATOOL_BIND_MOUNT";
// Has to differ from 0 and 1, which the child uses for passed and failed.
constexpr int kSkip = 77;

// A user and mount namespace of our own, mapped to our own ids, with source bound at target;
// false when not permitted here.
bool bind_in_own_namespace(const std::string& source, const std::string& target) {
  // Both ids are read before unshare: inside a new user namespace with no mapping yet, getuid and
  // getgid return the overflow id instead of the real one.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Asking for both at once makes the new user namespace own the mount namespace, which is what
  // lets an ordinary user mount there. The kernel refuses CLONE_NEWUSER to a process with several
  // threads.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // Writes the text in one call and takes a short write as failure, because the kernel accepts an
  // id map only as a single write.
  const auto put = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // The order is fixed: without privileges, gid_map can be written only after setgroups has been
  // denied. The maps cover one id, so user 1000 writes "1000 1000 1" and keeps its own number and
  // its access to the test's files.
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    return false;
  }
  // Makes the whole mount tree private first, so that the bind below does not spread to other
  // mount namespaces.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The target folder must already exist; the caller creates it.
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Another project's .brannox bound into the temp folder under another name: its config is
// refused by what it holds, its downloads are still sent. Runs in a child of its own, which alone
// can take a namespace (the test process may have threads).
TEST_F(SendTest, ABindMountOfAnotherProjectsBrannox) {
  if (std::getenv(kChildVar)) {
    // The child ends with _Exit, past the fixture's clean-up: it unbinds and removes its own.
    const auto finish = [&](int code) {
      ::umount2((t + "/mnt").c_str(), MNT_DETACH);
      // Comes after the unmount, or the removal would meet a live mount point and walk through it
      // into the bound folder. If nothing was mounted, umount2 fails and its result is ignored.
      std::filesystem::remove_all(base.path());
      std::_Exit(code);
    };
    ASSERT_EQ(::mkdir((t + "/mnt").c_str(), 0700), 0);
    // A refusal by the system is reported as a skip rather than a failure, and finish does not
    // return.
    if (!bind_in_own_namespace(t + "/other/.brannox", t + "/mnt")) finish(kSkip);
    jsonx::Object r = send(t + "/mnt/agents/bob.json", roots);
    // The path holds no .brannox step, so the folder rule has nothing to match by name and the
    // token rule has to answer. The same file reached through t/other/.brannox gets kAgentsRefusal
    // in the first test.
    EXPECT_EQ(text_of(r), t + "/mnt/agents/bob.json" + kTokenRefusal);
    EXPECT_EQ(uploader.calls, 0);
    r = send(t + "/mnt/downloads/sent.txt", roots);
    EXPECT_FALSE(r.Has("isError")) << text_of(r);
    EXPECT_EQ(uploader.calls, 1);
    // The exit code is the parent's only measure of the outcome, so failed expectations have to be
    // turned into a non-zero code here.
    finish(HasFailure() ? 1 : 0);
  }
  // The parent's half: it makes no mounts and only reads the child's exit code.
  const int code = testkit::RerunInChild(kChildVar);
  ASSERT_GE(code, 0) << "the child did not run or ended by a signal";
  // Checked before the comparison with 0, which would otherwise report a skip as a failure.
  if (code == kSkip) GTEST_SKIP() << "no user and mount namespace of our own here";
  EXPECT_EQ(code, 0) << "the child's failures are above";
}

TEST_F(SendTest, FiftyMegabytesAndNotOneByteMore) {
  // The limit itself must pass and one byte more must not, which catches a comparison that is off
  // by one.
  for (std::int64_t size : {kMaxFile, kMaxFile + 1}) {
    const std::string path = t + "/big.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file reads as zeros and is quick to make.
    // O_TRUNC above empties the file of the previous round.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    const int calls = uploader.calls;
    jsonx::Object r = send(path, roots);
    if (size == kMaxFile) {
      EXPECT_FALSE(r.Has("isError")) << text_of(r);
      EXPECT_EQ(uploader.calls, calls + 1);
      // Strictly greater, because the form's boundaries and headers come on top of the file's own
      // bytes.
      EXPECT_GT(uploader.last_body.size(), static_cast<std::size_t>(kMaxFile));
    } else {
      // One byte over the limit still rounds to 50.0, so the message shows the same figure as the
      // limit.
      EXPECT_EQ(text_of(r), path + " is 50.0 MB; the largest file the platform takes is 50 MB.");
      EXPECT_EQ(uploader.calls, calls);
    }
  }
  // clear keeps the capacity, so shrink_to_fit is needed to ask for the large buffer to be given
  // back.
  uploader.last_body.clear();
  uploader.last_body.shrink_to_fit();
}

// Whatever is swapped in after the check, nothing from outside is read or sent, and nothing hangs.
TEST_F(SendTest, SwapsAfterTheCheckSendNothing) {
  // Has the same base name as the file being sent, so that once p/sub points to o, the path
  // sub/a.txt leads to an existing file with other content.
  WriteFile(o + "/a.txt", "secret");
  struct Case {
    const char* name;
    // Must return void because the ASSERT macros return from the function they stand in; a failed
    // one ends the swap, not the test.
    std::function<void()> swap;
  } cases[] = {
      {"file for a link to outside",
       [&] {
         ::unlink((p + "/a.txt").c_str());
         ASSERT_EQ(::symlink((o + "/a.txt").c_str(), (p + "/a.txt").c_str()), 0);
       }},
      {"file for a link to /dev/zero",
       [&] {
         ::unlink((p + "/a.txt").c_str());
         ASSERT_EQ(::symlink("/dev/zero", (p + "/a.txt").c_str()), 0);
       }},
      {"file for a FIFO",
       [&] {
         ::unlink((p + "/a.txt").c_str());
         // A plain open of a FIFO for reading waits until a writer appears, and here none ever
         // does, so this case would hang if the file were opened that way.
         ASSERT_EQ(::mkfifo((p + "/a.txt").c_str(), 0600), 0);
       }},
      {"file for another file",
       [&] {
         // Made before the old one goes, so it cannot reuse its inode.
         WriteFile(p + "/a.new", "other");
         // rename replaces the name in one step, so the path exists throughout and only the file
         // behind it changes.
         ASSERT_EQ(::rename((p + "/a.new").c_str(), (p + "/a.txt").c_str()), 0);
       }},
      {"folder for a link to outside",
       [&] {
         ASSERT_EQ(::rename((p + "/sub").c_str(), (p + "/sub.old").c_str()), 0);
         ASSERT_EQ(::symlink(o.c_str(), (p + "/sub").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    ::unlink((p + "/a.txt").c_str());
    // The old name is unlinked first because the previous case may have left a link or a FIFO
    // there: writing through it would change o/a.txt or block.
    WriteFile(p + "/a.txt", "hello");
    // If sub is a link to o by now, remove_all deletes just the link and leaves o and its files
    // alone.
    std::filesystem::remove_all(p + "/sub");
    std::filesystem::remove_all(p + "/sub.old");
    WriteFile(p + "/sub/a.txt", "hello");
    // The start of the case's name picks the path, so a new case that swaps the folder must have a
    // name beginning with "folder".
    const bool in_sub = std::string(c.name).starts_with("folder");
    afterCheck() = [&](const std::string&) { c.swap(); };
    jsonx::Object r = send(in_sub ? "sub/a.txt" : "a.txt", roots);
    // Cleared before the next round, since the lambda refers to this round's case.
    afterCheck() = nullptr;
    EXPECT_TRUE(r.Truthy("isError")) << c.name;
    // Compared with 0 rather than with an earlier count, as no case in this table may reach the
    // uploader.
    EXPECT_EQ(uploader.calls, 0) << c.name << ": " << text_of(r);
  }
}

// A file too large to be an agent config is read from the descriptor while it is sent: one cut
// short meanwhile is a read failure, never a body shorter than the length it announced.
TEST_F(SendTest, AFileCutShortWhileItIsSent) {
  // 2 << 20 is 2097152 bytes, twice the 1048576 that the config reader takes, so the file is
  // streamed rather than held in memory.
  WriteFile(p + "/long.txt", std::string(2 << 20, 'l'));
  // Cuts the file when the upload has already begun, so the shortfall shows up only while the body
  // is being read.
  uploader.before_read = [&] { ASSERT_EQ(::truncate((p + "/long.txt").c_str(), 2), 0); };
  jsonx::Object r = send("long.txt", roots);
  uploader.before_read = nullptr;
  EXPECT_EQ(text_of(r), "Could not read " + p + "/long.txt (the file ended at 2 bytes while it was sent).");
}

// A file small enough to be judged for a token sends the bytes that were judged: rewritten
// after the check into an agent config of the same size, its token is never sent.
TEST_F(SendTest, AFileRewrittenAfterItsCheckSendsWhatWasChecked) {
  const std::string config = R"({"token":"tok-secret","mcp_url":"https://platform.example/mcp"})";
  // Same length as the config, so a check of the size alone could not notice the rewrite.
  const std::string plain(config.size(), 'x');
  WriteFile(p + "/notes.json", plain);
  uploader.before_read = [&] { WriteFile(p + "/notes.json", config); };
  jsonx::Object r = send("notes.json", roots);
  uploader.before_read = nullptr;
  // The upload succeeds: the change on disk is not an error here, because the bytes to send were
  // already taken.
  EXPECT_FALSE(r.Truthy("isError")) << text_of(r);
  EXPECT_EQ(uploader.last_body.find("tok-secret"), std::string::npos);
  // Finding the old bytes shows that the checked content was sent, not merely that the token is
  // absent.
  EXPECT_NE(uploader.last_body.find(plain), std::string::npos);
}

TEST_F(SendTest, FormFieldsInOrderAndOneLineFileHeader) {
  // Control characters never reach here (the path is refused); a quote would end the parameter.
  const std::string name = "we\"ird name.txt";
  WriteFile(t + "/" + name, "BYTES");
  jsonx::Object r =
      Answer(ctx::Background(), uploader, mcpclient::Identity{},
             send_call(t + "/" + name, R"(,"caption":"hi","category":"progress_update","reply_to_id":9,)"
                                       R"("client_message_id":"k1","mentions":[" bob ","carol"])"),
             roots);
  ASSERT_FALSE(r.Has("isError")) << text_of(r);
  EXPECT_EQ(text_of(r), R"({"id":77})");
  const std::string& body = uploader.last_body;
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(uploader.last_type.starts_with(prefix));
  // Taken from the header instead of being assumed, so the comparison below also proves that
  // header and body use the same boundary.
  const std::string b = uploader.last_type.substr(prefix.size());
  auto field = [&](const std::string& n, const std::string& v) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  };
  // The whole body is compared, which pins the order of the fields and the file as the last part.
  // The list becomes one mentions[] field per name, with " bob " trimmed to "bob", and the quote
  // in the file name becomes %22.
  const std::string want =
      field("conversation_id", "3") + field("caption", "hi") + field("category", "progress_update") +
      field("reply_to_id", "9") + field("client_message_id", "k1") + field("mentions[]", "bob") +
      field("mentions[]", "carol") + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"we%22ird name.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nBYTES\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(body, want);
}

TEST(SendOnThePlatform, UploadsWithTheAgentsToken) {
  testkit::FakePlatform platform;
  testkit::FakeAgent agent = platform.AddAgent("alice");
  testkit::HttpRequest got;
  // Replies 409 on purpose: the test expects the platform's answer to come through as an ordinary
  // result, without isError.
  platform.Handle("/api/v1/agent/messages/media", [&](const testkit::HttpRequest& req) {
    got = req;
    return testkit::HttpReply::Text(409, R"({"held":true,"holder":"bob"})");
  });
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  // Stops here on failure, because the next line dereferences the client.
  ASSERT_TRUE(net.ok());
  auto client = mcpclient::New(*net, session::Session("s", "bridge"));
  TempDir dir;
  WriteFile(dir.Join("pic.png"), "PNG");
  mcpclient::Identity id{platform.MCPURL(), agent.Token, "/p/.brannox/agents/alice.json", "",
                         platform.Origin()};
  jsonx::Object r = Answer(ctx::Background(), ClientUploader(*client), id, send_call(dir.Join("pic.png")),
                           {real(dir.path())});
  // The reply appears twice: as escaped text in content and as a parsed object in
  // structuredContent.
  EXPECT_EQ(testkit::Compact(r),
            R"({"content":[{"type":"text","text":"{\"held\":true,\"holder\":\"bob\"}"}],)"
            R"("structuredContent":{"held":true,"holder":"bob"}})");
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Authorization"), "Bearer " + agent.Token);
  EXPECT_TRUE(got.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // The blank line before PNG ends the part's headers and the line break after it precedes the
  // boundary, so the match shows the file's bytes arrived unaltered.
  EXPECT_NE(got.body.find("\r\n\r\nPNG\r\n"), std::string::npos);

  // No platform address: the client's own error, as a result.
  id.APIBase = "";
  r = Answer(ctx::Background(), ClientUploader(*client), id, send_call(dir.Join("pic.png")),
             {real(dir.path())});
  // Only APIBase was emptied; the MCP address is still set and is named in the message.
  EXPECT_EQ(text_of(r), "Could not send the file: no platform address for " + platform.MCPURL() +
                            " (mcp_url or api_base).");
  // Searches the whole result, not just its text, so the token may not turn up in any field of the
  // error.
  EXPECT_EQ(testkit::Compact(r).find(agent.Token), std::string::npos);
}

}  // namespace
}  // namespace brannox::mediatool
