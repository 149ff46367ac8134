/*
 * Runs the update code against temporary folders and a local HTTP server, so neither the real
 * settings nor a real release area is touched. Parsers and URL rules go through tables of cases;
 * fetching and downloading use the ReleaseArea fixture, whose tests first set replies with Serve
 * and then call the code with base(). The download tests also list the target folder afterwards,
 * because leaving no temporary behind is part of what is promised. The install and cleanup tests
 * compare whole folder listings for the same reason: a file too many or too few fails them.
 */
#include "update/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "lockfile/owner.h"
#include "pathx/pathx.h"
#include "testing/fakeplatform.h"
#include "testing/httpserver.h"
#include "testing/tempdir.h"
#include "update/internal.h"

namespace brannox::update {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::TempDir;

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each char goes through unsigned char first.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

netx::Client client() {
  auto c = netx::NewClient("", "brannox-test", std::chrono::seconds(2));
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(Update, ReadSums) {
  Sums s = readSums(
      "ABCDEF  brannox-linux-amd64\n"
      "0123 *brannox-linux-arm64\n"
      "three fields here\n"
      "\n"
      "abcd\tlater\r\n"
      "1111 dup\n2222 dup\n");
  // The four are amd64, arm64, later and dup; the line of three fields and the blank one give no
  // entry, and the two dup lines share one.
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s["brannox-linux-amd64"], "abcdef");
  EXPECT_EQ(s["brannox-linux-arm64"], "0123");
  EXPECT_EQ(s["later"], "abcd");
  EXPECT_EQ(s["dup"], "2222");
  EXPECT_FALSE(s.count("three"));

  // A line over 65,536 bytes ends the reading: what follows it is not taken.
  Sums cut = readSums("aa first\n" + std::string(65537, 'x') + " y\nbb second\n");
  // The long line is 65,537 bytes plus " y", so the reading stops there and "bb second" is never
  // reached.
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut["first"], "aa");
  // 65,530 bytes plus " name" make a line of 65,535, just inside the limit.
  Sums fits = readSums(std::string(65530, 'c') + " name\n");
  EXPECT_EQ(fits.size(), 1u);
}

TEST(Update, ReadManifest) {
  // For a body that must fail, the loop looks at ok alone, so the remaining fields are fillers.
  struct Case {
    const char* body;
    bool ok;
    const char* version;
    std::int64_t bytes;  // of "x"
    const char* sha;
  } cases[] = {
      {R"({"cli_version":"1.2.3","binaries":{"x":{"bytes":10,"sha256":"ABCD"}}})", true, "1.2.3", 10, "abcd"},
      {R"({"cli_version":"1.2.3","binaries":{"x":{}},"other":[1]})", true, "1.2.3", 0, ""},
      {R"({"cli_version":"2","binaries":{"x":{"bytes":9223372036854775807}}})", true, "2", INT64_MAX, ""},
      {R"({"cli_version":"2","binaries":{"x":{"bytes":-1}}})", true, "2", -1, ""},
      {R"({"cli_version":null})", true, "", 0, ""},
      {R"({"cli_version":1})", false, "", 0, ""},
      {R"({"cli_version":"1","binaries":[]})", false, "", 0, ""},
      {R"({"cli_version":"1","binaries":{"x":{"bytes":1.5}}})", false, "", 0, ""},
      {R"({"cli_version":"1","binaries":{"x":{"bytes":"10"}}})", false, "", 0, ""},
      {R"({"cli_version":"1","binaries":{"x":{"bytes":9223372036854775808}}})", false, "", 0, ""},
      {R"({"cli_version":"1","binaries":{"x":{"sha256":5}}})", false, "", 0, ""},
      {R"([1,2])", false, "", 0, ""},
      {"not json", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto m = readManifest(c.body);
    ASSERT_EQ(m.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(m->Version, c.version) << c.body;
    // Asking with count first keeps the operator[] below from creating an "x" entry in a manifest
    // that has none, such as the one with a null cli_version.
    if (m->Binaries.count("x")) {
      EXPECT_EQ(m->Binaries["x"].Bytes, c.bytes) << c.body;
      EXPECT_EQ(m->Binaries["x"].SHA256, c.sha) << c.body;
    }
  }
}

TEST(Update, Megabytes) {
  // The extremes guard the arithmetic: the largest value is 2^63 - 1, which rounds up to 2^43 =
  // 8796093022208 without overflowing, and the smallest must give 0.
  struct Case {
    std::int64_t bytes, mb;
  } cases[] = {
      {0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {-1, 0}, {INT64_MIN, 0}, {INT64_MAX, 8796093022208}};
  for (const auto& c : cases) EXPECT_EQ(Megabytes(c.bytes), c.mb) << c.bytes;
}

TEST(Update, ReleaseNameAndSecureBase) {
  EXPECT_EQ(ReleaseName("linux", "amd64"), "brannox-linux-amd64");
  EXPECT_EQ(ReleaseName("windows", "arm64"), "brannox-windows-arm64.exe");
  // Plain http passes for a loopback name, an IPv4 and a bracketed IPv6 address, with or without a
  // port. The refused cases cover a remote http host, other schemes and a text that is no URL.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://platform.example/website-assets/cli", true},
      {"http://127.0.0.1:8080/cli", true},
      {"http://localhost/cli", true},
      {"http://[::1]:9/cli", true},
      {"http://platform.example/cli", false},
      {"ftp://platform.example/cli", false},
      {"file:///etc/passwd", false},
      {"no url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSecure(c.url).ok(), c.ok) << c.url;
}

TEST(Update, BaseFromTheMachineSetting) {
  TempDir home;
  // Home points into the temporary folder, where no settings exist yet, so the first Base falls
  // back to the default origin.
  machine::Locator loc{.GOOS = "linux", .Home = home.path(), .AppData = ""};
  EXPECT_EQ(Base(loc), std::string(BRANNOX_DEFAULT_ORIGIN) + "/website-assets/cli");
  ASSERT_TRUE(
      machine::WriteConfig(loc, {{"cli_download_base", jsonx::Value("https://mirror.example/cli//")}}).ok());
  EXPECT_EQ(Base(loc), "https://mirror.example/cli");
  // A number is not a text: it must act like a missing setting and not end up in a URL.
  ASSERT_TRUE(machine::WriteConfig(loc, {{"cli_download_base", jsonx::Value(7)}}).ok());
  EXPECT_EQ(Base(loc), std::string(BRANNOX_DEFAULT_ORIGIN) + "/website-assets/cli");
}

// Each test gets its own server, folder and client. gtest skips the test body when the assertion
// in SetUp fails, so the tests can rely on a running server.
class ReleaseArea : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().ok()); }
  std::string base() const { return server_.url("/cli"); }
  void Serve(const std::string& name, HttpReply r) {
    // The reply is captured by value because the handler runs after Serve has returned. Serving a
    // name again replaces its reply, which the tables below depend on.
    server_.Handle("/cli/" + name, [r](const HttpRequest&) { return r; });
  }
  HttpServer server_;
  TempDir dir_;
  netx::Client net_ = client();
};

TEST_F(ReleaseArea, ManifestAndSums) {
  Serve("build-manifest.json", HttpReply::Text(200, R"({"cli_version":"9.0.0","binaries":{}})"));
  Serve("SHA256SUMS", HttpReply::Text(200, "abc  brannox-linux-amd64\n"));
  auto m = FetchManifest(ctx::Background(), net_, base());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Version, "9.0.0");
  auto s = FetchSums(ctx::Background(), net_, base());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["brannox-linux-amd64"], "abc");
  // The manifest was fetched first, so request 0 is its GET.
  EXPECT_EQ(server_.requests()[0].header("Accept"), "application/json, text/plain");

  // The first body is valid JSON but has an empty version, which readManifest accepts and
  // FetchManifest refuses. The last is one byte over kAnswerLimit.
  struct Case {
    HttpReply manifest;
    std::string want;
  } cases[] = {
      {HttpReply::Text(200, R"({"cli_version":""})"),
       base() + "/build-manifest.json is not a build manifest"},
      {HttpReply::Text(200, "<html>"), base() + "/build-manifest.json is not a build manifest"},
      {HttpReply::Text(404, "gone"), "HTTP 404 for " + base() + "/build-manifest.json"},
      {HttpReply::Bytes(1048577), "answer larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Serve("build-manifest.json", c.manifest);
    auto bad = FetchManifest(ctx::Background(), net_, base());
    ASSERT_FALSE(bad.ok());
    // Searched for as a part of the message, so a case need not spell out the whole error text.
    EXPECT_NE(bad.error().Text().find(c.want), std::string::npos) << bad.error().Text();
  }
  // The answer arrives with status 200, but its one line has three fields, so the list ends up
  // empty and that is an error.
  Serve("SHA256SUMS", HttpReply::Text(200, "one two three\n"));
  auto none = FetchSums(ctx::Background(), net_, base());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), base() + "/SHA256SUMS names no file");
}

TEST_F(ReleaseArea, RedirectsNeverLeaveHttps) {
  // The hop to a remote http address is refused before anything is sent to it.
  Serve("build-manifest.json", HttpReply::Redirect(302, "http://release.example/cli/build-manifest.json"));
  auto m = FetchManifest(ctx::Background(), net_, base());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("is not https"), std::string::npos) << m.error().Text();
  // A hop that stays on loopback is followed.
  Serve("build-manifest.json", HttpReply::Redirect(302, server_.url("/cli/real.json")));
  Serve("real.json", HttpReply::Text(200, R"({"cli_version":"3"})"));
  auto ok = FetchManifest(ctx::Background(), net_, base());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Version, "3");
  // Here the first address is already remote http, so it is the check before the first request
  // that refuses it, not the one on a redirect.
  auto insecure = FetchManifest(ctx::Background(), net_, "http://release.example/cli");
  ASSERT_FALSE(insecure.ok());
  EXPECT_NE(insecure.error().Text().find("is not https"), std::string::npos);
}

TEST_F(ReleaseArea, DownloadIsVerified) {
  const std::string binary = "#!/bin/sh\necho new\n";
  Serve("brannox-linux-amd64", HttpReply::Text(200, binary));
  // The expected hash is given in upper case to show that the comparison ignores case.
  auto path = Download(ctx::Background(), net_, base(), "brannox-linux-amd64", dir_.path(),
                       upper(testkit::SHA256Hex(binary)));
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(testkit::ReadFile(*path), binary);
  // rfind with position 0 can match only at the start, so this checks the prefix of the name,
  // including this process's own tag.
  EXPECT_EQ(pathx::Base(*path).rfind(".brannox-update-" + lockfile::OwnerTag() + "-", 0), 0u);
  ::unlink(path->c_str());

  // The cases fail at different stages: the wrong hash after the whole file is written, the 404
  // before a temporary is created, and the broken connection in the middle of the copy. An empty
  // want leaves the message unchecked.
  struct Case {
    HttpReply reply;
    std::string expected;
    std::string want;
  } cases[] = {
      {HttpReply::Text(200, binary), std::string(64, '0'),
       "checksum mismatch for brannox-linux-amd64: downloaded " + testkit::SHA256Hex(binary) +
           ", SHA256SUMS says " + std::string(64, '0') + " — nothing installed"},
      {HttpReply::Text(404, ""), testkit::SHA256Hex(binary),
       "HTTP 404 for " + base() + "/brannox-linux-amd64"},
      {[&] {
         // Five bytes are sent while 19 are announced, and then the connection is reset, so the
         // download must fail as a broken transfer.
         HttpReply r = HttpReply::Text(200, binary.substr(0, 5));
         r.declared_length = binary.size();
         r.fault = testkit::HttpFault::ResetAfterBody;
         return r;
       }(),
       testkit::SHA256Hex(binary), ""},
  };
  for (const auto& c : cases) {
    Serve("brannox-linux-amd64", c.reply);
    auto bad = Download(ctx::Background(), net_, base(), "brannox-linux-amd64", dir_.path(), c.expected);
    ASSERT_FALSE(bad.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(bad.error().Text(), c.want);
    }
    EXPECT_TRUE(testkit::ListDir(dir_.path()).empty()) << "a temporary was left behind";
  }
}

// A release file without end: the copy stops one byte past the limit and leaves nothing.
TEST_F(ReleaseArea, DownloadStopsPastTheLimit) {
  // A bare socket serves this test because the reply must have no Content-Length: the client then
  // cannot tell the size beforehand and has to count what it reads.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the system picks a free one; getsockname below writes it back for
  // the URL.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the thread does, so the client can connect even if accept has not been
  // reached yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<std::int64_t> sent{0};
  std::thread endless([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char req[4096];
    (void)::recv(fd, req, sizeof req, 0);
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string block(1 << 20, 'z');
    // The bound of twice the limit, 536,870,912 bytes, ends the thread even if the download should
    // fail to stop.
    while (sent < 2 * kBinaryLimit) {
      // Once the client hangs up, send fails and the loop ends; without MSG_NOSIGNAL the resulting
      // SIGPIPE would kill the test program.
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::close(fd);
  });
  std::string b = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cli";
  auto bad = Download(ctx::Background(), net_, b, "brannox-linux-amd64", dir_.path(), std::string(64, 'a'));
  // Joined before the first assertion that can leave the test, because destroying a joinable
  // std::thread terminates the program.
  endless.join();
  ::close(lfd);
  ASSERT_FALSE(bad.ok());
  // 268,435,456 / 1,048,576 = 256.
  EXPECT_EQ(bad.error().Text(), b + "/brannox-linux-amd64 is larger than 256 MB — not a release binary");
  EXPECT_TRUE(testkit::ListDir(dir_.path()).empty());
  // sent includes bytes that were still in socket buffers when the client stopped, so it may
  // exceed the limit somewhat; staying below twice the limit shows that the sender was cut off.
  EXPECT_LT(sent.load(), 2 * kBinaryLimit);
}

TEST(Update, InstallReplacesTheFileALinkNames) {
  TempDir dir;
  const std::string real = dir.Join("real-brannox");
  const std::string link = dir.Join("brannox");
  testkit::WriteFile(real, "old", 0755);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string exe = ExecutablePath(link);
  // Compared with the resolved form of real, not with real itself, since the temporary folder's
  // own path may contain a link.
  EXPECT_EQ(exe, ExecutablePath(real));
  const std::string temp = dir.Join(".brannox-update-x");
  // Mode 0600, as Download creates it, so the 0755 found below must come from Install.
  testkit::WriteFile(temp, "new", 0600);
  ASSERT_TRUE(Install(temp, exe, "linux").ok());
  EXPECT_EQ(testkit::ReadFile(link), "new");
  struct stat st {};
  // lstat looks at the link itself and shows that it survived; the stat that follows looks at the
  // file that was replaced.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testkit::ListDir(dir.path()), (std::vector<std::string>{"brannox", "real-brannox"}));

  // A failed move removes the temporary and leaves the old file as it was.
  testkit::WriteFile(temp, "newer", 0600);
  // The target folder does not exist, so the chmod succeeds and the move is the step that fails.
  EXPECT_FALSE(Install(temp, dir.Join("no/such/folder/brannox"), "linux").ok());
  EXPECT_EQ(testkit::ReadFile(real), "new");
  EXPECT_EQ(testkit::ReadFile(temp), "<absent>");

  EXPECT_EQ(ExecutablePath(""), "");
  EXPECT_EQ(ExecutablePath(dir.Join("missing")), dir.Join("missing"));
}

// Only this program's download temporaries of ended processes go; everything else beside the
// program is somebody's file.
TEST(Update, RemoveLeftoverTakesOnlyTemporariesOfEndedUpdates) {
  constexpr int kGone = 4194305;  // above any pid_max
  // The tag here has two parts, a pid and the start of that process, followed by the random part.
  const std::string gone = std::string(kTempPrefix) + std::to_string(kGone) + "-12345-abc";
  const std::string running = std::string(kTempPrefix) + lockfile::OwnerTag() + "-abc";
  // This pid, but a process that started at another time: the pid was reused.
  const std::string reused = std::string(kTempPrefix) + std::to_string(::getpid()) + "-1-abc";
  enum Kind { File, Folder, Link };
  // The file names are turned down at two levels. brannox.old, a name with no dash after the
  // prefix, one ending in a dash and one without the leading dot yield no tag in leftover_owner.
  // The pid without its start does yield the tag 4194305, so lockfile::RemoveLeftovers has to
  // refuse it, as it does the folder, the link and the running process.
  struct Case {
    const char* name;
    std::string file;
    Kind kind;
    std::string goos;
    bool removed;
  } cases[] = {
      {"an ended update's temporary", gone, File, "linux", true},
      {"a running update's temporary", running, File, "linux", false},
      {"a temporary whose pid now names another process", reused, File, "linux", true},
      {"a pid without its start", std::string(kTempPrefix) + std::to_string(kGone) + "-abc", File, "linux",
       false},
      {"brannox.old beside the program", "brannox.old", File, "linux", false},
      {"brannox.old after a windows swap", "brannox.old", File, "windows", true},
      {"a name without a pid", std::string(kTempPrefix) + "abcdefgh", File, "linux", false},
      {"a pid without the rest", std::string(kTempPrefix) + std::to_string(kGone) + "-", File, "linux",
       false},
      {"a folder of that name", gone, Folder, "linux", false},
      {"a link of that name", gone, Link, "linux", false},
      {"a user's own file", "brannox-update-" + std::to_string(kGone) + "-abc", File, "linux", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's remains out of the next listing.
    TempDir dir;
    const std::string exe = dir.Join("brannox");
    testkit::WriteFile(exe, "program", 0755);
    const std::string p = dir.Join(c.file);
    if (c.kind == File) testkit::WriteFile(p, "part of a download", 0600);
    if (c.kind == Folder) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    }
    if (c.kind == Link) {
      // The link points at the program, so a removal that followed it would show up as a missing
      // "brannox".
      ASSERT_EQ(::symlink(exe.c_str(), p.c_str()), 0);
    }
    RemoveLeftover(exe, c.goos);
    std::vector<std::string> want{"brannox"};
    if (!c.removed) want.push_back(c.file);
    // The dot sorts before the b, so a kept temporary belongs ahead of "brannox" although it was
    // appended after it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testkit::ListDir(dir.path()), want);
  }
}

TEST(Update, CheckCache) {
  TempDir home;
  machine::Locator loc{.GOOS = "linux", .Home = home.path(), .AppData = ""};
  EXPECT_FALSE(CachedCheck(loc).Found);
  EXPECT_EQ(SkippedVersion(loc), "");
  // The time carries a fraction of a second, which the stored text drops: 1800000000.123456789
  // becomes 2027-01-15T08:00:00Z, and reading it back gives the whole second.
  clock::Time at = clock::Time::FromUnix(1800000000, 123456789);
  ASSERT_TRUE(RememberCheck(loc, at, "2.0.0").ok());
  Check c = CachedCheck(loc);
  ASSERT_TRUE(c.Found);
  EXPECT_EQ(c.Version, "2.0.0");
  EXPECT_EQ(c.At.Unix(), 1800000000);
  jsonx::Object cfg = machine::ReadConfig(loc);
  EXPECT_EQ(cfg.String("update_checked_at"), "2027-01-15T08:00:00Z");
  ASSERT_TRUE(machine::WriteConfig(loc, {{"update_skipped", jsonx::Value("2.0.0")}}).ok());
  EXPECT_EQ(SkippedVersion(loc), "2.0.0");
  // An empty version counts as no cached check, although a valid time was stored before.
  ASSERT_TRUE(machine::WriteConfig(loc, {{"update_latest", jsonx::Value("")}}).ok());
  EXPECT_FALSE(CachedCheck(loc).Found);
}

}  // namespace
}  // namespace brannox::update
