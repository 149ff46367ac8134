/*
 * Drives the self-update code against a release served on loopback, with a temporary folder
 * holding the program to be replaced. The fixture publishes a manifest, a checksum list and a
 * binary, and points the machine config at them. Tests then change one of those answers, or the
 * typed input, and call run() for the command or offer() for the question at start. They judge the
 * result by exit code, exact output and what is left in the bin folder. Two later tests cover the
 * restart, one of them in a forked child because success replaces the process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"
#include "lockfile/owner.h"
#include "pathx/pathx.h"
#include "testing/fakeplatform.h"
#include "testing/httpserver.h"
#include "version/version.h"

namespace brannox::app {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;
using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// Standard input with fixed text. Reading consumes the text, so rest() shows what the code under
// test left for whoever reads next.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Zero bytes is the end of input, which is how an empty string plays a closed terminal.
    if (text_.empty()) return std::size_t{0};
    std::size_t k = std::min(n, text_.size());
    text_.copy(buf, k);
    text_.erase(0, k);
    return k;
  }
  const std::string& rest() const { return text_; }

 private:
  std::string text_;
};

const std::string kName = "brannox-linux-" + netx::Arch();
// One byte over 1 MiB (1048576 + 1), so the size in the download line must be rounded up: it reads
// "2 MB", not "1 MB".
const std::string kNew = std::string(1048577, 'n');

// A release area on loopback, a machine folder pointing at it and an executable to replace.
class UpdateTest : public ::testing::Test {
 protected:
  // The server has to be started before area.url() is used, and Locator must be set before
  // setBase(), which writes the config through it.
  void SetUp() override {
    ASSERT_TRUE(area.Start().ok());
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = tmp.path();
    env.GOOS = "linux";
    env.Locator = machine::Locator{"linux", tmp.Join("home"), ""};
    env.Executable = tmp.Join("bin/brannox");
    // Reads the member at the time of the call, so cache ages are measured against the fixed
    // moment below and not the real clock.
    env.Now = [this] { return now; };
    testkit::WriteFile(env.Executable, "old program", 0755);
    setBase(area.url("/cli"));
    serve("99.0.0", testkit::SHA256Hex(kNew), testkit::SHA256Hex(kNew) + "  " + kName + "\n", kNew);
  }

  // Goes through the machine config, the same place the update reads its base from. Calling it
  // again moves later runs to the new address.
  void setBase(const std::string& base) {
    ASSERT_TRUE(machine::WriteConfig(env.Locator, {{"cli_download_base", jsonx::Value(base)}}).ok());
  }
  // Manifest checksum and list are separate arguments so that a test can make them contradict each
  // other. The manifest's byte count is taken from the binary itself, so a wrong size is never the
  // reason a case fails. The handlers hold copies because they answer after this call has
  // returned, and a second call replaces the answers of the first.
  void serve(const std::string& version, const std::string& manifest_sha, const std::string& sums,
             const std::string& binary) {
    std::string manifest =
        fmt::format(R"({{"cli_version":"{}","binaries":{{"{}":{{"bytes":{},"sha256":"{}"}}}}}})", version,
                    kName, binary.size(), manifest_sha);
    area.Handle("/cli/build-manifest.json",
                [manifest](const HttpRequest&) { return HttpReply::Text(200, manifest); });
    area.Handle("/cli/SHA256SUMS", [sums](const HttpRequest&) { return HttpReply::Text(200, sums); });
    area.Handle("/cli/" + kName, [binary](const HttpRequest&) { return HttpReply::Text(200, binary); });
  }

  int run(bool check = false) {
    Args a;
    a.Command = "update";
    a.Flags.Check = check;
    context c(env, a, session::Session("s", "client"), {}, false);
    return runUpdate(c);
  }
  // Sets new input for the call, with the answer as typed, newline included. An empty answer means
  // the input has ended, which differs from pressing Enter ("\n").
  Offer offer(const std::string& answer) {
    env.Stdin = std::make_shared<StringReader>(answer);
    Args a;
    context c(env, a, session::Session("s", "client"), {}, false);
    return offerUpdate(c);
  }
  // Counts requests for the binary alone, so reading the manifest or the checksum list does not
  // add to it.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : area.requests()) n += r.path() == "/cli/" + kName;
    return n;
  }

  testkit::HttpServer area;
  TempDir tmp;
  Env env;
  // Must stay above the two writers, because members are initialised in declaration order and both
  // take this journal.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  clock::Time now = clock::Time::FromUnix(1800000000);
};

TEST_F(UpdateTest, InstallsOverTheExecutable) {
  EXPECT_EQ(run(), 0) << err->Text();
  EXPECT_EQ(out->Text(), "downloading " + kName + " (2 MB) from " + area.url("/cli") + " …\n" +
                             "brannox 99.0.0 installed at " + env.Executable + " (was " +
                             std::string(version::ClientVersion) + ")\n");
  EXPECT_EQ(testkit::ReadFile(env.Executable), kNew);
  struct stat st {};
  ASSERT_EQ(::stat(env.Executable.c_str(), &st), 0);
  // The mask drops the file type and keeps all permission bits, so a stray setuid bit would fail
  // here as well as a lost execute bit.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A single name in the folder proves that the temporary was renamed or removed.
  EXPECT_EQ(testkit::ListDir(tmp.Join("bin")), std::vector<std::string>{"brannox"});
}

// Four ways for a release to contradict itself, with the same outcome: exit code 1, one line on
// stderr and the old program untouched. The disagreement case writes its list entry with " *"
// before the name, the checksum tools' mark for binary mode. Getting "disagree" instead of "does
// not name" shows that this form is understood too. An empty list answered with 200 counts as
// unreadable.
TEST_F(UpdateTest, NothingIsInstalledUnlessEverythingAgrees) {
  const std::string good = testkit::SHA256Hex(kNew);
  const std::string base = area.url("/cli");
  struct Case {
    const char* name;
    std::string manifest_sha, sums, binary;
    std::string line;
  } cases[] = {
      {"checksum mismatch", good, good + "  " + kName + "\n", "tampered",
       "brannox: update: checksum mismatch for " + kName + ": downloaded " + testkit::SHA256Hex("tampered") +
           ", SHA256SUMS says " + good + " — nothing installed\n"},
      {"the list does not name it", good, good + "  other-file\n", kNew,
       "brannox: update: " + base + "/SHA256SUMS does not name " + kName + " — nothing installed\n"},
      {"manifest and list disagree", std::string(64, 'a'), good + " *" + kName + "\n", kNew,
       "brannox: update: the manifest and SHA256SUMS disagree about " + kName + " — nothing installed\n"},
      {"no list", good, "", kNew,
       "brannox: update: could not read " + base + "/SHA256SUMS (" + base +
           "/SHA256SUMS names no file) — a binary without its checksums is not installed\n"},
  };
  for (const auto& c : cases) {
    // New writers for each case, so the exact comparison sees one line only. The environment holds
    // its own pointers and must be given the new ones as well.
    journal = std::make_shared<Journal>();
    out = std::make_shared<BufferWriter>(journal, 'o');
    err = std::make_shared<BufferWriter>(journal, 'e');
    env.Stdout = out;
    env.Stderr = err;
    serve("99.0.0", c.manifest_sha, c.sums, c.binary);
    EXPECT_EQ(run(), 1) << c.name;
    EXPECT_EQ(err->Text(), c.line) << c.name;
    EXPECT_EQ(testkit::ReadFile(env.Executable), "old program") << c.name;
    EXPECT_EQ(testkit::ListDir(tmp.Join("bin")), std::vector<std::string>{"brannox"}) << c.name;
  }
}

TEST_F(UpdateTest, NoBuildForThisMachineAndUnreadableRelease) {
  area.Handle("/cli/build-manifest.json", [](const HttpRequest&) {
    return HttpReply::Text(200, R"({"cli_version":"99.0.0","binaries":{}})");
  });
  // The manifest is readable here but has no entry for this platform's name, which gets its own
  // message instead of a read failure.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err->Text(),
            "brannox: update: " + area.url("/cli") + " has no build for this machine (" + kName + ")\n");

  area.Handle("/cli/build-manifest.json", [](const HttpRequest&) { return HttpReply::Text(404, ""); });
  EXPECT_EQ(run(), 1);
  // A search instead of an exact comparison, because stderr still holds the line of the run
  // before.
  EXPECT_NE(err->Text().find("brannox: update: could not read the release at " + area.url("/cli") +
                             " (HTTP 404 for "),
            std::string::npos)
      << err->Text();

  // A base that would carry the release in the clear is never asked.
  setBase("http://release.example/cli");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(
      err->Text().find("could not read the release at http://release.example/cli (http://release.example/cli/"
                       "build-manifest.json is not https — a release is only taken over https)"),
      std::string::npos)
      << err->Text();
  EXPECT_EQ(testkit::ReadFile(env.Executable), "old program");
}

TEST_F(UpdateTest, CheckAndCurrent) {
  // Checking reports the newer version and exits with 0. The count below shows that the binary was
  // not fetched for it.
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(out->Text(), "brannox 99.0.0 is available (you have " + std::string(version::ClientVersion) +
                             ") — run: brannox update\n");
  EXPECT_EQ(downloads(), 0u);

  // Checksums, list and binary are all empty, so an attempt to install would fail. Exit code 0
  // therefore shows that equal versions end the run before those are needed.
  serve(std::string(version::ClientVersion), "", "", "");
  journal = std::make_shared<Journal>();
  out = std::make_shared<BufferWriter>(journal, 'o');
  env.Stdout = out;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out->Text(), "brannox " + std::string(version::ClientVersion) + " is current (" +
                             area.url("/cli") + " offers " + std::string(version::ClientVersion) + ")\n");
}

// The remembered version is 98.0.0 and the area serves 99.0.0, so the version offered tells which
// source was used. A check time of now - 23 h is fresh and now - 25 h is stale. Negative ages lie
// in the future: 30 s ahead still counts as fresh, while 2 minutes ahead causes a new request.
TEST_F(UpdateTest, TheOfferUsesItsDailyCache) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    clock::Duration checked_ago;
    bool asks_the_area;
  } cases[] = {
      {"23 h ago: cached", 23h, false},
      {"25 h ago: stale", 25h, true},
      {"2 minutes ahead: not trusted", -2min, true},
      {"30 s ahead: within the skew", -30s, false},
  };
  for (const auto& c : cases) {
    // Clears the refusal stored by the previous case. Without it the last case would stay silent,
    // since 98.0.0 was already declined in the first.
    ASSERT_TRUE(machine::WriteConfig(env.Locator, {{"update_skipped", jsonx::Value("")}}).ok());
    ASSERT_TRUE(update::RememberCheck(env.Locator, now.Add(-c.checked_ago), "98.0.0").ok());
    // Taken just before the offer, so that only requests made by this case count.
    std::size_t before = area.count();
    Offer o = offer("n\n");
    EXPECT_FALSE(o.Restart) << c.name;
    EXPECT_EQ(o.Code, 0) << c.name;
    EXPECT_EQ(area.count() > before, c.asks_the_area) << c.name;
    const std::string shown = c.asks_the_area ? "99.0.0" : "98.0.0";
    EXPECT_EQ(update::SkippedVersion(env.Locator), shown) << c.name;
    EXPECT_NE(out->Text().find("skipped " + shown + " — brannox update installs it later\n"),
              std::string::npos)
        << c.name;
  }
  // A declined version is not offered again.
  std::size_t lines = out->Writes().size();
  // The input would accept, so an unchanged number of writes shows that the question was not even
  // asked.
  Offer again = offer("y\n");
  EXPECT_FALSE(again.Restart);
  EXPECT_EQ(out->Writes().size(), lines);
}

TEST_F(UpdateTest, AnAcceptedOfferInstallsAndAsksForTheRestart) {
  // A bare Enter takes the default of [Y/n], which is yes. The text after it belongs to the
  // program started next, so the offer may not read past the newline.
  auto in = std::make_shared<StringReader>("\nmore input for the new program");
  env.Stdin = in;
  Args a;
  // Built here and not through offer(), because the test keeps the reader to look at what remains
  // in it.
  context c(env, a, session::Session("s", "client"), {}, false);
  Offer o = offerUpdate(c);
  EXPECT_TRUE(o.Restart) << err->Text();
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(testkit::ReadFile(env.Executable), kNew);
  EXPECT_EQ(in->rest(), "more input for the new program");
  EXPECT_EQ(out->Writes().front(), "brannox 99.0.0 is available (you have " +
                                       std::string(version::ClientVersion) + ") — update now? [Y/n] ");
}

// An interrupt while the release file comes in ends the download and removes its temporary; the
// program stays as it was.
TEST_F(UpdateTest, AnInterruptDuringTheDownloadLeavesNothingBehind) {
  area.Handle("/cli/" + kName, [](const HttpRequest&) {
    HttpReply r = HttpReply::Text(200, std::string(4096, 'n'));
    // Promises 1048577 bytes but sends 4096 and then stalls, so the download cannot finish by
    // itself and the temporary stays until the signal comes.
    r.declared_length = kNew.size();
    r.fault = testkit::HttpFault::HangAfterBody;
    return r;
  });
  const std::string bin = tmp.Join("bin");
  std::atomic<bool> sent{false};
  std::thread interrupter([&] {
    // The temporary exists only while the download runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : testkit::ListDir(bin)) {
        if (name.starts_with(update::kTempPrefix)) {
          // Sent to the whole test process. The update must be catching SIGINT by the time its
          // temporary exists, since the default action would end the test run.
          sent = ::kill(::getpid(), SIGINT) == 0;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int code = run();
  // Joined before the result is judged, because the thread uses locals of this test by reference.
  interrupter.join();
  ASSERT_TRUE(sent) << "the download never started";
  EXPECT_EQ(code, 1);
  EXPECT_NE(err->Text().find("brannox: update: interrupted — nothing installed\n"), std::string::npos)
      << err->Text();
  EXPECT_EQ(testkit::ListDir(bin), std::vector<std::string>{"brannox"});
  EXPECT_EQ(testkit::ReadFile(env.Executable), "old program");
}

// What an update killed outright left behind goes at the next update and the next offer (the menu's
// start), and only that.
TEST_F(UpdateTest, LeftoversOfEndedUpdatesGoAtTheNextUpdateAndOffer) {
  const std::string bin = tmp.Join("bin");
  // Linux allows process ids up to 4194304 (2^22), so the owner named here, one higher, cannot be
  // running.
  const std::string ended = std::string(update::kTempPrefix) + "4194305-1-x1";  // above any pid_max
  // Carries this process's own tag, so its owner is alive and the file must survive the clean-up.
  const std::string running = std::string(update::kTempPrefix) + lockfile::OwnerTag() + "-x2";
  struct Case {
    const char* name;
    std::function<void()> step;
  } cases[] = {
      {"update --check", [&] { EXPECT_EQ(run(true), 0); }},
      {"the offer", [&] { offer(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each step, since the step before removed one of them and the loop's end
    // another.
    for (const std::string& f : {ended, running, std::string("brannox.old")}) {
      testkit::WriteFile(pathx::Join(bin, f), "bytes", 0600);
    }
    c.step();
    std::vector<std::string> want{running, "brannox", "brannox.old"};
    // Sorted to match the order of the directory listing, as the place of the temporary's name
    // depends on its prefix.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testkit::ListDir(bin), want);
    ::unlink(pathx::Join(bin, running).c_str());
  }
}

// Closed input is neither yes nor no. Nothing is installed, and no refusal is stored that would
// silence later offers of this version.
TEST_F(UpdateTest, EndOfInputAtTheOfferChangesNothing) {
  Offer o = offer("");
  EXPECT_FALSE(o.Restart);
  EXPECT_EQ(o.Code, 0);
  EXPECT_EQ(update::SkippedVersion(env.Locator), "");
  EXPECT_EQ(testkit::ReadFile(env.Executable), "old program");
}

// Only "n" and "no" decline, whatever their case and with surrounding blanks or a carriage return
// removed. "nope" merely begins like a refusal and does not count.
TEST(Update, Answers) {
  struct Case {
    const char* answer;
    bool declined;
  } cases[] = {{"N", true},  {"No", true},   {" no ", true},   {"n\r", true},  {"", false},
               {"y", false}, {"yes", false}, {"later", false}, {"nope", false}};
  for (const auto& c : cases) EXPECT_EQ(declined(c.answer), c.declined) << c.answer;
}

// The restart that cannot start says so and lets the pool go on with 0.
TEST(Update, ARestartThatCannotStart) {
  Env env;
  auto journal = std::make_shared<Journal>();
  auto err = std::make_shared<BufferWriter>(journal, 'e');
  env.Stdout = std::make_shared<BufferWriter>(journal, 'o');
  env.Stderr = err;
  env.Executable = "/nonexistent/brannox";
  context c(env, Args{}, session::Session("s", "client"), {}, false);
  // Returns only when the new program could not be started, so reaching the next line is already
  // part of the expected result.
  EXPECT_EQ(reexec(c), 0);
  EXPECT_EQ(err->Text(),
            "brannox: installed, but could not start it (no such file or directory) — run brannox again\n");
}

// The restart is this process replaced: its exit code is the new program's own.
TEST(Update, TheRestartReplacesThisProcess) {
  // Forked so that the child is replaced and not the test runner.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Env env;
    auto journal = std::make_shared<Journal>();
    env.Stdout = std::make_shared<BufferWriter>(journal, 'o');
    env.Stderr = std::make_shared<BufferWriter>(journal, 'e');
    env.Executable = "/bin/sh";
    // The exit code tells the outcomes apart: 7 when the shell ran with the snapshot's MARK, 9
    // when it ran without it, and 100 when reexec came back.
    env.Args = {"-c", "test \"$MARK\" = snapshot && exit 7; exit 9"};
    env.Snapshot = procenv::Snapshot({"MARK=snapshot", "PATH=/usr/bin:/bin"});
    context c(env, Args{}, session::Session("s", "client"), {}, false);
    reexec(c);
    ::_exit(100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code to compare, so this is settled first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace brannox::app
