/*
 * Drives the device authorization flow from the first request to the saved agent files against a
 * fake platform, and checks the text printed, the requests sent and what is left on disk. A flow
 * case sets up a Harness, queues the token answers before it calls RunAll, because the polls
 * happen inside that blocking call, and then reads the output and the platform's request list. Two
 * tests put a thread beside the flow, to cancel it midway or to move a fake clock under it. The
 * link check, the poll interval, the wait and the cancel keys are also tested directly, with
 * tables or a sweep of values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "authorize/internal.h"
#include "authorize/test_fixture.h"
#include "machine/machine.h"
#include "testing/fakeclock.h"
#include "testing/fakeprogram.h"

namespace brannox::authorize {
namespace {

namespace fs = std::filesystem;
using testfix::Harness;
using testkit::FakeAgent;
using testkit::FakePlatform;
using testkit::HttpReply;
using testkit::ReadFile;
using testkit::WriteFile;

// The part of the prompt that needs no origin. The code in it is the one the fake platform hands
// out when a test sets no device code answer of its own.
const std::string kShowCode =
    "\n  Approve this code:  WDJB-MJHT\n\n"
    "  On your phone: open Brannox → Profile → \"Approve a device\", enter the code.\n";

// Takes the harness because the origin is known only once its platform exists. The text ends
// without a line break: the flow prints one dot per poll straight after it, so expected tails
// begin with the dots.
std::string shown_link(const Harness& h) {
  return "  Or in a browser: " + h.platform.Origin() +
         "/device?code=WDJB-MJHT\n\n"
         "  Sign in as the agent's OWNER, check the code matches, choose which agent this\n"
         "  machine acts as, and approve.\n\nWaiting for approval (Esc cancels)";
}

// Keeps only the permission bits. A failed stat gives 0, so a missing file fails a comparison with
// 0600 and the unfilled struct is never read.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

FakeAgent agent(const std::string& name, const std::string& provider) {
  FakeAgent a;
  a.Username = name;
  a.Provider = provider;
  return a;
}

// Follows one approved run through all it leaves behind: the output, both agent files and their
// modes, .gitignore, the remembered host and the request bodies.
TEST(RunAll, PendingThenTwoGrantsSavedAndCompleted) {
  Harness h;
  WriteFile(h.project + "/.gitignore", "node_modules/\n");
  // alpha had a config already: its blocks stay where they were.
  WriteFile(
      h.AgentFile("alpha"),
      R"({"host": "http://old.test", "courier": {"provider": "claude_code"}, "token": "old", )"
      R"("mcp_url": "http://old.test/mcp/messaging", "endpoint": {"url": "https://hook.test", "secret": "s"}, )"
      R"("reverb": {"key": "k"}, "api_base": "http://old.test"})");
  // Two different statuses carry the same error text: the flow goes on polling because of
  // authorization_pending, not because of the status.
  h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "authorization_pending"));
  h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(428, "authorization_pending"));
  // The two providers take different paths after saving: claude_code gets its tool wired, while
  // mystery ends with the line that says it has no dedicated config.
  h.platform.QueueDeviceToken(
      h.platform.DeviceGrants({agent("alpha", "claude_code"), agent("beta", "mystery")}));

  auto names = RunAll(ctx::Background(), h.opts);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"alpha", "beta"}));

  const std::string o = h.platform.Origin();
  const std::string p = h.project;
  // Compared as a whole, so the order of the lines counts too. The three dots are the two pending
  // polls and the granted one; a dot is printed before its request goes out, which is why "
  // approved." follows the third.
  const std::string want =
      "Contacting " + o + " ...\n" + kShowCode + shown_link(h) + "... approved.\n" +
      "brannox: added .brannox/ to .gitignore\n"
      "brannox: wrote " +
      p +
      "/.brannox/agents/alpha.json (agent: alpha, mode 600)\n"
      "brannox: wrote " +
      p +
      "/.brannox/agents/beta.json (agent: beta, mode 600)\n"
      "brannox: remembered " +
      o +
      " as this machine's platform (override with --host)\n"
      "brannox: manual placed at .claude/skills/brannox-messaging/SKILL.md + .brannox/SKILL.md\n"
      "brannox: wired claude: " +
      p +
      "/.mcp.json — a session started the usual way is alpha; "
      "`brannox as <agent>` starts one as any other of this pool's 2 agents\n"
      "brannox: instructions: " +
      p +
      "/CLAUDE.md (created)\n"
      "brannox: manual placed at .claude/skills/brannox-messaging/SKILL.md + .brannox/SKILL.md\n"
      "brannox: provider 'mystery' has no dedicated tool config — manual and config are in place\n";
  EXPECT_EQ(h.Out(), want);

  // A rewrite of an existing config: host and token take the new values in their old places,
  // courier and endpoint are kept, and mcp_url, reverb and api_base are gone.
  EXPECT_EQ(ReadFile(h.AgentFile("alpha")),
            "{\n  \"host\": \"" + o +
                "\",\n  \"courier\": {\n    \"provider\": \"claude_code\"\n  },\n"
                "  \"token\": \"tok-alpha\",\n  \"endpoint\": {\n    \"url\": \"https://hook.test\",\n"
                "    \"secret\": \"s\"\n  }\n}\n");
  // No file existed for beta, so it holds nothing but the host and the token.
  EXPECT_EQ(ReadFile(h.AgentFile("beta")), "{\n  \"host\": \"" + o + "\",\n  \"token\": \"tok-beta\"\n}\n");
  EXPECT_EQ(mode_of(h.AgentFile("alpha")), 0600u);
  EXPECT_EQ(mode_of(h.AgentFile("beta")), 0600u);
  EXPECT_EQ(ReadFile(p + "/.gitignore"), "node_modules/\n\n.brannox/\n");
  EXPECT_EQ(machine::RememberedHost(h.opts.Locator), o);

  // The poll sent the device code as it came, four times in all.
  auto reqs = h.platform.Requests();
  std::vector<std::string> polls;
  // The list mixes both kinds of request, so they are told apart by path. Bodies are compared as
  // raw text, which also fixes their spacing.
  for (const auto& r : reqs) {
    if (r.path() == FakePlatform::kDeviceCodePath) {
      EXPECT_EQ(r.body, R"({"label":"test-box"})");
    }
    if (r.path() == FakePlatform::kDeviceTokenPath) polls.push_back(r.body);
  }
  // One poll for each queued answer; the grant in the third ends the loop.
  EXPECT_EQ(polls, std::vector<std::string>(3, R"({"device_code":"dev-1"})"));

  // A second add with the entry already there adds nothing to .gitignore.
  h.writes.clear();
  // With the recorded writes cleared, Out() holds the second run alone, which the last check of
  // this test depends on.
  h.platform.QueueDeviceToken(h.platform.DeviceGrants({agent("gamma", "mystery")}));
  ASSERT_TRUE(RunAll(ctx::Background(), h.opts).ok());
  EXPECT_EQ(ReadFile(p + "/.gitignore"), "node_modules/\n\n.brannox/\n");
  EXPECT_EQ(h.Out().find(".gitignore"), std::string::npos) << h.Out();
}

// An authorization that ends without an agent is not an error of RunAll: it returns an empty list,
// and only a failed write to stdout makes the result a fault.
TEST(RunAll, EndsWithoutAnAgent) {
  struct Case {
    const char* name;
    // Answers in the order they are given out, one per poll, so a case's tail starts with as many
    // dots as there are entries here.
    std::vector<HttpReply> tokens;
    std::string tail;  // after "Waiting for approval (Esc cancels)"
  };
  // A transport fault makes the request itself fail, so it adds to the flow's failure count. An
  // HTTP answer of whatever status sets that count back to zero.
  auto reset = HttpReply::Fault(testkit::HttpFault::Reset);
  auto pending = FakePlatform::DeviceTokenError(400, "authorization_pending");
  // The last three rows pin the failure limit. Four resets in a row end the flow, three do not. In
  // the last row the count goes 1, 2, 3, back to 0 at the pending answer, then 1, 2, 3 again;
  // without the return to zero the fifth poll would end it. The 201 row shows that only status 200
  // counts as approval here.
  const Case cases[] = {
      {"denied",
       {FakePlatform::DeviceTokenError(403, "access_denied")},
       ".\nbrannox: the owner denied this request. Run it again to ask afresh.\n"},
      {"expired",
       {pending, FakePlatform::DeviceTokenError(400, "expired_token")},
       "..\nbrannox: the code expired before it was approved. Run it again for a new one.\n"},
      {"used",
       {FakePlatform::DeviceTokenError(400, "invalid_grant")},
       ".\nbrannox: this code is not valid any more — each one can be exchanged once.\n"},
      {"unknown error",
       {FakePlatform::DeviceTokenError(400, "slow_down")},
       ".\nbrannox: authorization failed (HTTP 400, slow_down)\n"},
      {"no error member",
       {HttpReply::Text(201, "{}")},
       ".\nbrannox: authorization failed (HTTP 201, unknown)\n"},
      {"not JSON",
       {HttpReply::Text(502, "<html>")},
       ".\nbrannox: authorization failed (HTTP 502, unknown)\n"},
      {"approved with a bad grant",
       {HttpReply::Text(200, R"({"data": {"grants": []}})")},
       ". approved.\nbrannox: the platform's grant is missing username — nothing was saved\n"},
      {"four transport failures",
       {reset, reset, reset, reset},
       "....\nbrannox: could not reach ORIGIN (ECONNRESET)\n"},
      {"three failures do not end it",
       {reset, reset, reset, FakePlatform::DeviceTokenError(400, "access_denied")},
       "....\nbrannox: the owner denied this request. Run it again to ask afresh.\n"},
      {"a failure count starts again after an answer",
       {reset, reset, reset, pending, reset, reset, reset,
        FakePlatform::DeviceTokenError(400, "access_denied")},
       "........\nbrannox: the owner denied this request. Run it again to ask afresh.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& t : c.tokens) h.platform.QueueDeviceToken(t);
    auto names = RunAll(ctx::Background(), h.opts);
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
    std::string tail = c.tail;
    // The origin is not known when the table is built, so ORIGIN is swapped for it now; 6 is the
    // length of that word.
    if (auto at = tail.find("ORIGIN"); at != std::string::npos) tail.replace(at, 6, h.platform.Origin());
    EXPECT_EQ(h.Out(), "Contacting " + h.platform.Origin() + " ...\n" + kShowCode + shown_link(h) + tail);
    // The probe's folders go again: a fresh project keeps no .brannox.
    EXPECT_FALSE(fs::exists(h.project + "/.brannox"));
  }
}

// The caller's context ending before the owner approved (a stop request to the menu's run) ends
// the wait as Esc does, with the same lines.
TEST(RunAll, TheCallersEndCancelsTheWait) {
  Harness h;
  // Used from both sides: the helper thread times its cancel by it, and the final check works out
  // the number of dots from it.
  auto polls = [&h] {
    int n = 0;
    for (const auto& r : h.platform.Requests()) n += r.path() == FakePlatform::kDeviceTokenPath;
    return n;
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancels only after two polls, so the flow is known to be in its loop. A failed expectation
  // does not leave the lambda, so end() runs even then and RunAll cannot be left polling for good.
  std::thread ender([&polls, end = cancel] {
    EXPECT_TRUE(testkit::PollUntil([&] { return polls() >= 2; }));
    end();
  });
  auto names = RunAll(c, h.opts);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  ender.join();
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  const std::string out = h.Out();
  // The dots are counted from the requests, not fixed at two, because another poll may go out
  // between the second one and the cancel.
  EXPECT_TRUE(
      out.ends_with("Waiting for approval (Esc cancels)" + std::string(polls(), '.') +
                    " cancelled.\nbrannox: authorization cancelled — that code will simply expire unused\n"))
      << out;
}

TEST(RunAll, DeviceCodeAnswers) {
  // The arguments are pieces of JSON, not plain strings: a caller passes the quotes along with a
  // text, and can pass a bare null.
  auto code = [](std::string user_code_json, std::string device_code_json, std::string link_json) {
    return HttpReply::Text(200, R"({"data": {"user_code": )" + user_code_json + R"(, "device_code": )" +
                                    device_code_json + R"(, "verification_uri_complete": )" + link_json +
                                    R"(, "interval": 0.01}})");
  };
  // missingFromCode names the first missing member in the order user_code, device_code, link. In
  // the "no data" row user_code sits outside data, so it still counts as missing.
  const std::string missing = "brannox: the platform's answer to /api/v1/device/code is missing ";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string want;  // after the Contacting line; "" for the code shown and polling
  } cases[] = {
      {"404", HttpReply::Text(404, "no"), "brannox: could not start the authorization (HTTP 404)\n"},
      {"no data", HttpReply::Text(200, R"({"user_code": "A"})"), missing + "user_code\n"},
      {"null device code", code(R"("A")", "null", R"("https://x.test")"), missing + "device_code\n"},
      {"empty link", code(R"("A")", R"("d")", R"("")"), missing + "verification_uri_complete\n"},
      {"byte order mark, 201",
       [] {
         // The bytes EF BB BF are a UTF-8 byte order mark, which must not stop the body from being
         // parsed. Unlike the token request, this one accepts 201 as well as 200.
         HttpReply r =
             HttpReply::Text(201,
                             "\xEF\xBB\xBF{\"data\": {\"user_code\": 1234, \"device_code\": 7, "
                             "\"verification_uri_complete\": \"https://x.test/d\", \"interval\": 0.01}}");
         return r;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.platform.SetDeviceCode(c.reply);
    // Needed only by the row that gets as far as polling, where the denial ends the run; the other
    // rows stop before they ask for a token.
    h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "access_denied"));
    auto names = RunAll(ctx::Background(), h.opts);
    ASSERT_TRUE(names.ok());
    const std::string contacting = "Contacting " + h.platform.Origin() + " ...\n";
    if (!c.want.empty()) {
      EXPECT_EQ(h.Out(), contacting + c.want);
      continue;
    }
    // A numeric code is shown as its ECMAScript string and the device code goes back as a number.
    EXPECT_NE(h.Out().find("Approve this code:  1234\n"), std::string::npos) << h.Out();
    // The denial ended the run, so the last request is the poll. The flow keeps device_code as a
    // JSON value and never turns it into text, hence 7 and not "7".
    EXPECT_EQ(h.platform.Requests().back().body, R"({"device_code":7})");
  }

  // Nothing is expected to listen on the free port, so the first request is refused. The --host
  // hint belongs to this failure alone; the 404 row above does not print it.
  Harness h;
  h.opts.Host = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  ASSERT_TRUE(RunAll(ctx::Background(), h.opts).ok());
  EXPECT_EQ(h.Out(),
            "Contacting " + h.opts.Host + " ...\nbrannox: could not reach " + h.opts.Host +
                " (ECONNREFUSED)\nbrannox: If your Brannox runs elsewhere, pass --host <origin> (for a "
                "local platform: --host http://localhost:8000).\n");
}

// Only an https link (http when the platform itself is http) that is no option is opened.
TEST(Openable, HttpsOrThePlatformsOwnHttp) {
  struct {
    std::string link;
    bool http_platform;
    bool want;
  } cases[] = {
      {"https://p.test/device?code=A", false, true},
      {"HTTPS://p.test/device", false, true},
      {"http://p.test/device", false, false},
      {"http://127.0.0.1:9/device", true, true},
      {"-e", true, false},
      {"-https://p.test", true, false},
      {"file:///etc/passwd", true, false},
      {"javascript:alert(1)", true, false},
      {"/device?code=A", true, false},
      {"https://", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable(c.link, c.http_platform), c.want) << c.link;
}

TEST(RunAll, AHostileLinkIsShownNeverOpened) {
  // The loop variable is a copy because the last entry is replaced with a link on this harness's
  // own origin, which does not exist before the harness does.
  for (std::string link : {"-e", "file:///etc/passwd", "javascript:alert(document.cookie)", ""}) {
    Harness h;
    if (link.empty()) link = h.platform.Origin() + "/device";  // the platform's own http: opened
    jsonx::Object data = jsonx::NewObject();
    data.Set("user_code", "A");
    data.Set("device_code", "d");
    data.Set("verification_uri_complete", link);
    data.Set("interval", 0.01);
    h.platform.SetDeviceCode(FakePlatform::DeviceCodeAnswer(data));
    h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "access_denied"));
    ASSERT_TRUE(RunAll(ctx::Background(), h.opts).ok());
    bool own = link.starts_with("http://");
    EXPECT_EQ(h.opened, own ? std::vector<std::string>{link} : std::vector<std::string>{}) << link;
    EXPECT_NE(h.Out().find("  Or in a browser: " + link + "\n"), std::string::npos) << link;
  }
}

// The origin, the code, the link and the flow's own lines all carry text from outside: each
// reaches the screen with its controls as one visible mark, never as an escape or a line end.
TEST(RunAll, HostileValuesAreShownCleaned) {
  // A run of neighbouring controls becomes a single mark. BEL, CR, LF and U+009B (the bytes C2 9B)
  // stand together between PWNED and [2J and give one U+FFFD; the ESC in front and the DEL at the
  // end give one each.
  const std::string hostile = "\x1b]0;PWNED\x07\r\n\xc2\x9b[2J\x7f";
  const std::string shown = "\uFFFD]0;PWNED\uFFFD[2J\uFFFD";
  struct Case {
    const char* name;
    std::string host, user_code, link, error;  // empty: the harness's own
    std::string want;                          // ORIGIN is the platform's
  } cases[] = {
      {"origin", "ORIGIN/" + hostile, "", "", "", "Contacting ORIGIN/" + shown + " ...\n"},
      {"code", "", "A" + hostile, "", "", "\n  Approve this code:  A" + shown + "\n\n"},
      {"link", "", "", "https://x.test/d" + hostile, "",
       "  Or in a browser: https://x.test/d" + shown + "\n\n"},
      {"flow line", "", "", "", "slow" + hostile,
       "brannox: authorization failed (HTTP 400, slow" + shown + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto origin = [&h](std::string s) {
      if (auto at = s.find("ORIGIN"); at != std::string::npos) s.replace(at, 6, h.platform.Origin());
      return s;
    };
    // The Contacting line is printed before the first request, so this row's check holds whatever
    // becomes of a request to such a host.
    if (!c.host.empty()) h.opts.Host = origin(c.host);
    jsonx::Object data = jsonx::NewObject();
    data.Set("user_code", c.user_code.empty() ? std::string("A") : c.user_code);
    data.Set("device_code", "d");
    data.Set("verification_uri_complete", c.link.empty() ? std::string("https://x.test/d") : c.link);
    data.Set("interval", 0.01);
    h.platform.SetDeviceCode(FakePlatform::DeviceCodeAnswer(data));
    h.platform.QueueDeviceToken(
        FakePlatform::DeviceTokenError(400, c.error.empty() ? "access_denied" : c.error));
    ASSERT_TRUE(RunAll(ctx::Background(), h.opts).ok());
    const std::string out = h.Out();
    EXPECT_NE(out.find(origin(c.want)), std::string::npos) << out;
    // Looks through the whole output, not just the line under test. The line feed is left out
    // because the flow ends its own lines with it, and C2 9B is searched as a pair because either
    // byte may be part of another character.
    for (std::string_view raw : {"\x1b", "\x07", "\r", "\xc2\x9b", "\x7f"})
      EXPECT_EQ(out.find(raw), std::string::npos) << strx::Quote(raw) << " in " << out;
  }
}

TEST(RunAll, StandardOutputGoneStillSaves) {
  struct Case {
    const char* name;
    // How many writes succeed before stdout fails. The flow writes once for Contacting, five times
    // for the prompt, then the dot and " approved.", so 3 fails at the browser line, 6 at the
    // first dot and 8 at the first line printed while saving.
    int writes_left;
    // Whether the token request went out. The flow checks for a write error between the dot and
    // the request, so a failure at the dot still asks for nothing. Once the grant has arrived it
    // is saved even though its messages are lost.
    bool polled;
  } cases[] = {
      {"at Contacting", 0, false},
      {"while showing the code", 3, false},
      {"at the first dot", 6, false},
      {"after the approval", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.writes_left = c.writes_left;
    h.platform.QueueDeviceToken(h.platform.DeviceGrants({agent("alpha", "mystery")}));
    auto names = RunAll(ctx::Background(), h.opts);
    // The result is an error even in the row where alpha was saved: RunAll looks at the write
    // error after the run and does not return the names.
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().Text(), "could not write to stdout (broken pipe)");
    // After the first failure flow::write returns at once, so nothing is recorded beyond the
    // writes that were allowed.
    EXPECT_EQ(h.writes.size(), static_cast<std::size_t>(c.writes_left));
    EXPECT_EQ(fs::exists(h.AgentFile("alpha")), c.polled);
    // A fresh project's agents folder is the owner's alone.
    if (c.polled) {
      EXPECT_EQ(mode_of(h.opts.AgentsDir), 0700u);
    }
  }
}

TEST(PollInterval, AbsentZeroNegativeAndCapped) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Numbers in a string count ("2" gives two seconds), while "soon" is no number and gives the
  // default. 1.5 becomes 1.5e9 nanoseconds, that is 1500 ms. 1e400 is beyond the range of a double
  // and must meet the one-hour cap before the cast to a 64-bit integer, which could not hold it.
  struct {
    std::string data;
    Duration want;
  } cases[] = {
      {"{}", seconds(5)},
      {R"({"interval": null})", seconds(5)},
      {R"({"interval": 0})", seconds(5)},
      {R"({"interval": "soon"})", seconds(5)},
      {R"({"interval": -1})", seconds(5)},  // never polls without a pause
      {R"({"interval": -0.5})", seconds(5)},
      // Below a second: a second, so a tiny interval never makes a tight loop.
      {R"({"interval": 0.5})", seconds(1)},
      {R"({"interval": 1e-10})", seconds(1)},
      {R"({"interval": 1.5})", milliseconds(1500)},
      {R"({"interval": "2"})", seconds(2)},
      {R"({"interval": 7200})", seconds(3600)},
      {R"({"interval": 1e400})", seconds(3600)},
  };
  for (const auto& c : cases) {
    // Decoded from text, so the values have the types a platform's answer would give them.
    auto data = jsonx::DecodeObject(c.data);
    ASSERT_TRUE(data.ok()) << c.data;
    EXPECT_EQ(pollInterval(*data).count(), c.want.count()) << c.data;
  }
}

// The polls of a platform that asks for a tiny interval, timed on the fake clock.
TEST(RunAll, ATinyIntervalStillWaitsASecondBetweenPolls) {
  Harness h;
  testkit::FakeClock fake;
  // The flow takes its timer from this clock, so no poll can go out until the test moves the time.
  h.opts.Clock = &fake;
  jsonx::Object data = jsonx::NewObject();
  data.Set("user_code", "A");
  data.Set("device_code", "d");
  data.Set("verification_uri_complete", "https://x.test/d");
  data.Set("interval", 1e-10);
  h.platform.SetDeviceCode(FakePlatform::DeviceCodeAnswer(data));
  h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "authorization_pending"));
  h.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "access_denied"));
  auto polls = [&] {
    std::size_t n = 0;
    for (const auto& r : h.platform.Requests()) n += r.path() == "/api/v1/device/token";
    return n;
  };
  // Waits in real time, for at most ten seconds: the fake clock only releases the timer, and the
  // request then arrives from the flow's thread at its own pace.
  auto polled = [&](std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      if (polls() >= n) return true;
    }
    return false;
  };
  // RunAll blocks until the flow ends, so it needs a thread of its own while this one moves the
  // clock.
  std::thread flow([&] { EXPECT_TRUE(RunAll(ctx::Background(), h.opts).ok()); });
  for (std::size_t n = 1; n <= 2; ++n) {
    // The flow must have set its timer before the clock moves; otherwise the step would be lost
    // and the timer would start counting from the later time.
    ASSERT_TRUE(fake.BlockUntil(1));
    // 999 ms must release nothing and one more must release the poll, which fixes the wait at
    // exactly a second for an interval of 1e-10.
    fake.Advance(std::chrono::milliseconds(999));
    // Due timers fire inside Advance: one still pending has not let the next poll go.
    EXPECT_EQ(fake.Pending(), 1) << "a poll before its second was up";
    EXPECT_EQ(polls(), n - 1);
    fake.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(polled(n));
  }
  // The denial queued second ends the run, so the join returns and the count below shows that no
  // third poll followed.
  flow.join();
  EXPECT_EQ(polls(), 2u);
}

TEST(Wait, APendingKeyOrSignalWinsOverThePoll) {
  using std::chrono::milliseconds;
  auto [pressed, press] = ctx::WithCancel(ctx::Background());
  press();
  auto [ended, end] = ctx::WithCancel(ctx::Background());
  end();
  signals::Queue none(1), one(1);
  // The queue holds a single signal and the row that uses it takes it out, so a second row could
  // not rely on the same queue.
  one.Offer(signals::Signal::Interrupt);
  struct {
    const char* name;
    ctx::Ctx c;
    ctx::Ctx keys;
    signals::Queue* sigs;
    Woke want;
  } cases[] = {
      {"the timer", ctx::Background(), nullptr, &none, Woke::Poll},
      {"no channels at all", ctx::Background(), nullptr, nullptr, Woke::Poll},
      {"a key pressed", ctx::Background(), pressed, &none, Woke::Cancelled},
      {"a signal", ctx::Background(), nullptr, &one, Woke::Cancelled},
      {"the context", ended, nullptr, nullptr, Woke::Ended},
  };
  // The one-millisecond timer bounds every row, so a wait that overlooks its key, signal or
  // context ends with a wrong result and does not hang.
  for (const auto& c : cases)
    EXPECT_EQ(wait(c.c, clock::System(), milliseconds(1), c.keys, c.sigs), c.want) << c.name;

  // A key during a long interval ends the wait early.
  auto [later, press_later] = ctx::WithCancel(ctx::Background());
  // The pause lets the wait normally begin first. A press that came earlier would give the same
  // result, since an already cancelled key context counts too.
  std::thread presser([&, p = press_later] {
    std::this_thread::sleep_for(milliseconds(20));
    p();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait(ctx::Background(), clock::System(), std::chrono::seconds(30), later, &none),
            Woke::Cancelled);
  // This check is what proves the early wake. Had the key not ended the wait, the timer would have
  // after 30 seconds, and the key, pending by then, would still have given Cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  presser.join();
}

TEST(IsCancelKey, CtrlCEscAndQ) {
  // Tries every byte value, so an additional cancel key would be noticed as well as a lost one.
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    bool want = b == 3 || b == 27 || b == 'q' || b == 'Q';
    EXPECT_EQ(isCancelKey(static_cast<unsigned char>(b)), want) << b;
  }
}

}  // namespace
}  // namespace brannox::authorize
