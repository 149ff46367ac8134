// Sessions through the daemon: cursor answers, the ring, attach streaming, respawn, slow clients.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "termd/daemon_test.h"

namespace brannox::termd {
namespace {

std::string attach_line(const std::string& name) {
  return R"({"cmd":"attach","name":")" + name + R"("})";
}

TEST(Session, CursorQueryAnsweredOncePerQuery) {
  Daemon d;
  // ESC and "[6n" arrive in separate reads, then two queries in one write; the program then
  // reads exactly the answers and the typed Z and CR, and shows them in hex.
  std::string script =
      "stty raw -echo; printf '\\033'; sleep 0.3; printf '[6n'; sleep 0.3; "
      "printf 'two:\\033[6n\\033[6n'; head -c 20 | od -An -tx1 | tr -d ' \\n'; echo; echo END; "
      "exec cat";
  ASSERT_TRUE(
      d.Ask(R"({"cmd":"new","name":"q","command":["sh","-c",)" + json_string(script) + "]}").Truthy("ok"));
  d.WaitScreen("q", "two:");
  ASSERT_TRUE(d.Ask(R"({"cmd":"send","name":"q","text":"Z"})").Truthy("ok"));
  std::string screen = d.WaitScreen("q", "END");
  // The answers are written beside typed input, so the Z may come before or between them.
  std::size_t at = screen.find("two:");
  ASSERT_NE(at, std::string::npos) << screen;
  std::string hex = screen.substr(at + 4, screen.find_first_of("\r\n ", at) - at - 4);
  int answers = 0;
  for (std::size_t i; (i = hex.find("1b5b313b3152")) != std::string::npos; ++answers) hex.erase(i, 12);
  EXPECT_EQ(answers, 3) << screen;
  EXPECT_EQ(hex, "5a0d") << screen;
}

TEST(Session, BacklogThenLiveWithoutGapOrRepeat) {
  Daemon d;
  // 30000 numbered lines (more than the ring holds), a pause for input, then 10000 more.
  std::string script =
      "stty -echo; i=0; while [ $i -lt 30000 ]; do echo \"line $i\"; i=$((i+1)); done; read x; "
      "while [ $i -lt 40000 ]; do echo \"line $i\"; i=$((i+1)); done; echo END; exec cat";
  ASSERT_TRUE(
      d.Ask(R"({"cmd":"new","name":"n","command":["sh","-c",)" + json_string(script) + "]}").Truthy("ok"));
  d.WaitScreen("n", "line 29999");
  auto c = d.Client();
  EXPECT_EQ(c->AskText(attach_line("n")), R"({"ok":true,"attached":"n"})");
  // The whole ring arrives before anything else, so it is exactly the last 262144 bytes.
  auto deadline = in(20s);
  while (c->buffer().size() < 262144 && c->More(deadline)) {
  }
  ASSERT_GE(c->buffer().size(), 262144u);
  EXPECT_NE(c->buffer().find("line 29999\r\n"), std::string::npos);
  EXPECT_EQ(c->buffer().size(), 262144u) << "output arrived after the backlog before any input";
  c->Line(R"({"in":"Cg=="})");
  ASSERT_TRUE(c->ReadUntil("END\r\n"));
  std::string stream = c->buffer();
  // Every whole line after the first (cut) one follows its predecessor.
  std::size_t at = stream.find("\r\n") + 2;
  int expect = -1;
  int lines = 0;
  while (true) {
    std::size_t nl = stream.find("\r\n", at);
    if (nl == std::string::npos) break;
    std::string line = stream.substr(at, nl - at);
    at = nl + 2;
    if (line == "END") break;
    ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
    int n = std::stoi(line.substr(5));
    if (expect >= 0) {
      ASSERT_EQ(n, expect) << "gap or repeat";
    }
    expect = n + 1;
    ++lines;
  }
  EXPECT_EQ(expect, 40000);
  EXPECT_GT(lines, 10000);
}

TEST(Session, AttachInputResizeDetach) {
  Daemon d;
  ASSERT_TRUE(
      d.Ask(
           R"({"cmd":"new","name":"a","command":["sh","-c","stty -echo; echo hi; while :; do head -c 3 | od -An -c; done"]})")
          .Truthy("ok"));
  d.WaitScreen("a", "hi");
  auto c = d.Client();
  EXPECT_EQ(c->AskText(attach_line("a")), R"({"ok":true,"attached":"a"})");
  ASSERT_TRUE(c->ReadUntil("hi\r\n"));
  // Not Base64, then no known key, then a resize that is not an object: nothing changes.
  c->Line(R"({"in":"***"})");
  c->Line(R"({"other":1})");
  c->Line(R"({"resize":5})");
  c->Line("not json");
  auto st = d.Ask(R"({"cmd":"state","name":"a"})");
  EXPECT_NE(text_of(st).find(R"("client_input":0,"clients":1)"), std::string::npos) << text_of(st);
  // Three bytes typed through the stream reach the program exactly (^D hands them over).
  c->Line(R"({"in":"YWJj"})");
  c->Line(R"({"in":"BA=="})");
  ASSERT_TRUE(c->ReadUntil("a   b   c"));
  st = d.WaitState(
      "a", [](const jsonx::Object& o) { return jsonx::ToNumber(o.Get("client_input").first, true) > 0; });
  EXPECT_NEAR(jsonx::ToNumber(st.Get("client_input").first, true), static_cast<double>(::time(nullptr)), 5);
  c->Line(R"({"resize":{"cols":120,"rows":40}})");
  // The resize is handled in order before the next line: detach, then the stream ends.
  c->Line(R"({"detach":true,"in":"YQ=="})");
  EXPECT_TRUE(c->Closed());
  auto text = d.Ask(R"({"cmd":"capture","name":"a"})").String("text");
  int lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    EXPECT_LE(end - at, 120u);
    at = end + 1;
  }
  EXPECT_LE(lines, 40);
  st = d.WaitState("a",
                   [](const jsonx::Object& o) { return jsonx::ToNumber(o.Get("clients").first, true) == 0; });
  EXPECT_NE(text_of(st).find(R"("clients":0)"), std::string::npos);
}

TEST(Session, ExitClosesAttachedClients) {
  Daemon d;
  ASSERT_TRUE(
      d.Ask(R"({"cmd":"new","name":"e","command":["sh","-c","echo bye; read x; exit 0"]})").Truthy("ok"));
  d.WaitScreen("e", "bye");
  auto c = d.Client();
  EXPECT_EQ(c->AskText(attach_line("e")), R"({"ok":true,"attached":"e"})");
  ASSERT_TRUE(c->ReadUntil("bye"));
  c->Line(R"({"in":"Cg=="})");
  EXPECT_TRUE(c->Closed());
  auto st = d.WaitState("e", [](const jsonx::Object& o) { return o.Truthy("dead"); });
  EXPECT_NE(text_of(st).find(R"("dead":true,"exit":0)"), std::string::npos) << text_of(st);
  EXPECT_NE(d.Ask(R"({"cmd":"capture","name":"e"})").String("text").find("bye"), std::string::npos);
  // A late attach gets the backlog and stays until it detaches.
  auto late = d.Client();
  EXPECT_EQ(late->AskText(attach_line("e")), R"({"ok":true,"attached":"e"})");
  ASSERT_TRUE(late->ReadUntil("bye"));
  late->Line(R"({"detach":1})");
  EXPECT_TRUE(late->Closed());
}

TEST(Session, RespawnKeepsTheAttachedClient) {
  Daemon d;
  ASSERT_TRUE(
      d.Ask(
           R"({"cmd":"new","name":"r","command":["sh","-c","stty size; echo started; exec cat"],"cols":90,"rows":20})")
          .Truthy("ok"));
  d.WaitScreen("r", "started");
  int old_pid =
      static_cast<int>(jsonx::ToNumber(d.Ask(R"({"cmd":"state","name":"r"})").Get("pid").first, true));
  auto c = d.Client();
  EXPECT_EQ(c->AskText(attach_line("r")), R"({"ok":true,"attached":"r"})");
  ASSERT_TRUE(c->ReadUntil("20 90\r\nstarted\r\n"));
  c->buffer().clear();
  EXPECT_EQ(d.Ask(R"({"cmd":"respawn","name":"r"})").Truthy("ok"), true);
  // The old command in the old folder, at 200 × 50. The kept client gets no backlog: output
  // the new program wrote before the client moved over is only on the screen.
  EXPECT_NE(d.WaitScreen("r", "50 200\nstarted").find("50 200\nstarted"), std::string::npos);
  auto st = d.Ask(R"({"cmd":"state","name":"r"})");
  EXPECT_NE(jsonx::ToNumber(st.Get("pid").first, true), old_pid);
  EXPECT_NE(text_of(st).find(R"("clients":1,"command":["sh","-c","stty size; echo started; exec cat"])"),
            std::string::npos)
      << text_of(st);
  // Keystrokes now reach the new program.
  c->Line(R"({"in":"c3R0eSBzaXplCg=="})");  // "stty size\n" typed into cat: echoed back
  ASSERT_TRUE(c->ReadUntil("stty size\r\n"));
  // A respawn whose program cannot start ends the old session and closes its clients.
  auto bad = d.Ask(R"({"cmd":"respawn","name":"r","command":["brannox-no-such-program"]})");
  EXPECT_FALSE(bad.Truthy("ok"));
  EXPECT_NE(bad.String("error").find("executable file not found"), std::string::npos);
  EXPECT_TRUE(c->Closed());
}

TEST(Session, StalledClientDroppedOthersGoOn) {
  Daemon d;
  ASSERT_TRUE(
      d.Ask(
           R"({"cmd":"new","name":"f","command":["sh","-c","stty -echo; read x; yes 0123456789abcdefghijklmnopqrstuvwxyz"]})")
          .Truthy("ok"));
  auto stalled = d.Client(4096);
  EXPECT_EQ(stalled->AskText(attach_line("f")), R"({"ok":true,"attached":"f"})");
  auto reader = d.Client();
  EXPECT_EQ(reader->AskText(attach_line("f")), R"({"ok":true,"attached":"f"})");
  reader->Line(R"({"in":"Cg=="})");
  // The reader keeps reading; the stalled client never does, so it is dropped.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> got{0};
  std::thread drain([&] {
    auto deadline = in(60s);
    while (!done && reader->More(deadline)) {
      got += reader->buffer().size();
      reader->buffer().clear();
    }
  });
  auto st = d.WaitState(
      "f", [](const jsonx::Object& o) { return jsonx::ToNumber(o.Get("clients").first, true) == 1; }, 30s);
  EXPECT_NE(text_of(st).find(R"("clients":1)"), std::string::npos) << text_of(st);
  std::size_t before = got;
  auto deadline = in(20s);
  while (got < before + 100000 && ctx::Steady::now() < deadline) ctx::Background()->WaitFor(10ms);
  EXPECT_GE(got, before + 100000);
  done = true;
  EXPECT_TRUE(d.Ask(R"({"cmd":"kill","name":"f"})").Truthy("ok"));
  drain.join();
  EXPECT_TRUE(stalled->Closed());
}

TEST(Session, ProgramThatNeverReadsStallsNeitherOutputNorSend) {
  Daemon d;
  // Far more cursor queries than the program's input holds answers, and it never reads them.
  std::string script =
      "stty raw -echo; yes \"$(printf '\\033[6n')\" | head -n 60000 | tr -d '\\n'; echo; echo ALL-ASKED; "
      "exec sleep 1000";
  ASSERT_TRUE(
      d.Ask(R"({"cmd":"new","name":"q","command":["sh","-c",)" + json_string(script) + "]}").Truthy("ok"));
  EXPECT_NE(d.WaitScreen("q", "ALL-ASKED").find("ALL-ASKED"), std::string::npos) << "the output pump stopped";
  // Its input is full: a send gives up at its deadline, and so does one queued behind it.
  auto start = ctx::Steady::now();
  jsonx::Object second;
  std::thread behind([&] {
    ctx::Background()->WaitFor(100ms);
    second = d.Ask(R"({"cmd":"send","name":"q","text":"later"})");
  });
  auto first = d.Ask(R"({"cmd":"send","name":"q","text":")" + std::string(256 * 1024, 'a') + R"("})");
  behind.join();
  EXPECT_EQ(text_of(first), R"({"ok":false,"error":"the program does not take its input"})");
  EXPECT_TRUE(second.Has("ok")) << "the queued send was never answered";
  EXPECT_LT(ctx::Steady::now() - start, 9s);
  // The session still answers.
  EXPECT_TRUE(d.Ask(R"({"cmd":"state","name":"q"})").Truthy("exists"));
}

TEST(Session, StalledViewersEachHaveTheirOwnSecond) {
  Daemon d;
  ASSERT_TRUE(
      d.Ask(
           R"({"cmd":"new","name":"v","command":["sh","-c","stty -echo; read x; yes 0123456789abcdefghijklmnopqrstuvwxyz"]})")
          .Truthy("ok"));
  std::vector<std::unique_ptr<Peer>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(d.Client(4096));
    EXPECT_EQ(stalled.back()->AskText(attach_line("v")), R"({"ok":true,"attached":"v"})");
  }
  // The good viewer comes last, so every stalled one is written to before it.
  auto reader = d.Client();
  EXPECT_EQ(reader->AskText(attach_line("v")), R"({"ok":true,"attached":"v"})");
  reader->Line(R"({"in":"Cg=="})");
  std::atomic<bool> done{false};
  ctx::Duration longest{0};
  std::thread drain([&] {
    auto last = ctx::Steady::now();
    auto deadline = in(60s);
    while (!done && reader->More(deadline)) {
      auto now = ctx::Steady::now();
      longest = std::max(longest, now - last);
      last = now;
      reader->buffer().clear();
    }
  });
  auto st = d.WaitState(
      "v", [](const jsonx::Object& o) { return jsonx::ToNumber(o.Get("clients").first, true) == 1; }, 30s);
  EXPECT_NE(text_of(st).find(R"("clients":1)"), std::string::npos) << text_of(st);
  ctx::Background()->WaitFor(300ms);
  done = true;
  EXPECT_TRUE(d.Ask(R"({"cmd":"kill","name":"v"})").Truthy("ok"));
  drain.join();
  // One stall limit, not one per stalled viewer.
  EXPECT_LT(longest, 1800ms);
  for (auto& p : stalled) EXPECT_TRUE(p->Closed());
}

}  // namespace
}  // namespace brannox::termd
