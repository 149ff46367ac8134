// The daemon's server over loopback: authentication, framing, commands, stop and the state file.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "lockfile/alive.h"
#include "registry/processes.h"
#include "termd/daemon_test.h"
#include "termd/internal.h"

namespace brannox::termd {
namespace {

TEST(Server, Authentication) {
  Daemon d;
  struct Case {
    const char* name;
    std::string first;
    std::string answer;  // empty: the daemon stays open
    bool closed;
  } cases[] = {
      {"right cookie", R"({"auth":")" + d.cookie() + R"("})", R"({"ok":true,"hello":"brannox-term"})", false},
      {"right cookie, CR LF", R"({"auth":")" + d.cookie() + "\"}\r", R"({"ok":true,"hello":"brannox-term"})",
       false},
      {"wrong cookie", R"({"auth":"0000"})", R"({"ok":false,"error":"bad cookie"})", true},
      {"cookie and one more byte", R"({"auth":")" + d.cookie() + R"(0"})",
       R"({"ok":false,"error":"bad cookie"})", true},
      {"cookie less one byte", R"({"auth":")" + d.cookie().substr(1) + R"("})",
       R"({"ok":false,"error":"bad cookie"})", true},
      {"missing auth", R"({"cmd":"list"})", R"({"ok":false,"error":"bad cookie"})", true},
      {"numeric auth", R"({"auth":123})", R"({"ok":false,"error":"bad cookie"})", true},
      {"not an object", R"(["auth"])", R"({"ok":false,"error":"bad cookie"})", true},
      {"not JSON", "hello", R"({"ok":false,"error":"bad cookie"})", true},
  };
  // Each row gets its own connection, because a refused first line ends it. The row with the extra
  // return shows that line ends in CR LF are accepted.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer p(d.port());
    ASSERT_TRUE(p.connected());
    EXPECT_EQ(p.AskText(tc.first), tc.answer);
    if (tc.closed) {
      EXPECT_TRUE(p.Closed());
      // An empty buffer after the close shows that nothing followed the one answer.
      EXPECT_EQ(p.buffer(), "");
    } else {
      EXPECT_EQ(p.AskText(R"({"cmd":"list"})"), R"({"ok":true,"sessions":[]})");
    }
  }
}

TEST(Server, SilentPeerDroppedAfterTenSeconds) {
  Daemon d;
  // The daemon's deadline starts after the connect, so it has passed by start + 10 s.
  auto start = ctx::Steady::now();
  // Both peers connect before either is checked, so the silent one's ten seconds already run while
  // the overlong line is tested.
  Peer silent(d.port());
  Peer over(d.port());
  // A first line over the limit is dropped without an answer, before any deadline.
  over.Send(std::string(kMaxLine + 1, 'x'));
  EXPECT_TRUE(over.Closed());
  EXPECT_EQ(over.buffer(), "");
  EXPECT_TRUE(silent.Closed(20s));
  EXPECT_GE(ctx::Steady::now() - start, 10s);
  EXPECT_EQ(silent.buffer(), "");
  // Authenticated, an idle connection stays open past the deadline.
  auto idle = d.Client();
  // Eleven seconds is longer than the wait for the first line, which shows that authentication
  // lifted the deadline.
  EXPECT_FALSE(idle->Closed(11s));
  EXPECT_EQ(idle->AskText(R"({"cmd":"list"})"), R"({"ok":true,"sessions":[]})");
}

TEST(Server, Framing) {
  Daemon d;
  // A request of exactly the limit, its line feed included: a state request padded with spaces.
  std::string head = R"({"cmd":"state","name":"x"})";
  // JSON allows the spaces behind the object, so this request differs from a plain one only in its
  // size.
  std::string at_limit = head + std::string(kMaxLine - 1 - head.size(), ' ');
  struct Case {
    const char* name;
    std::string line;
    std::string answer;
  } cases[] = {
      {"empty line", "", R"({"ok":false,"error":"bad json"})"},
      {"a list", "[1,2]", R"({"ok":false,"error":"bad json"})"},
      {"trailing text", R"({"cmd":"list"} x)", R"({"ok":false,"error":"bad json"})"},
      {"bad json", "bad json", R"({"ok":false,"error":"bad json"})"},
      {"letter case", R"({"cmd":"New"})", R"({"ok":false,"error":"unknown cmd \"New\""})"},
      {"missing cmd", R"({"name":"x"})", R"({"ok":false,"error":"unknown cmd \"\""})"},
      {"numeric cmd", R"({"cmd":7})", R"({"ok":false,"error":"unknown cmd \"\""})"},
      {"two returns", "{\"cmd\":\"list\"}\r\r", R"({"ok":true,"sessions":[]})"},
      {"at the limit", at_limit, R"({"ok":true,"exists":false})"},
      {"state of a missing name", R"({"cmd":"state","name":"nope"})", R"({"ok":true,"exists":false})"},
      {"send to a missing name", R"({"cmd":"send","name":"nope","text":"x"})",
       R"({"ok":false,"error":"no such session"})"},
      {"capture of a missing name", R"({"cmd":"capture","name":"nope"})",
       R"({"ok":false,"error":"no such session"})"},
      {"kill of a missing name", R"({"cmd":"kill","name":"nope"})",
       R"({"ok":false,"error":"no such session"})"},
      {"respawn of a missing name", R"({"cmd":"respawn","name":"nope"})",
       R"({"ok":false,"error":"no such session"})"},
      {"new without a command", R"({"cmd":"new","name":"a","command":[1,true]})",
       R"({"ok":false,"error":"new needs name + command"})"},
      {"new without a name", R"({"cmd":"new","command":["true"]})",
       R"({"ok":false,"error":"new needs name + command"})"},
  };
  // All rows share one connection: an error answer must leave the framing intact for what follows.
  auto p = d.Client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(p->AskText(tc.line), tc.answer);
    // The connection still serves the next request.
    EXPECT_EQ(p->AskText(R"({"cmd":"list"})"), R"({"ok":true,"sessions":[]})");
  }
  // One byte over the limit closes the connection without an answer.
  p->Line(at_limit + " ");
  EXPECT_TRUE(p->Closed());
  EXPECT_EQ(p->buffer(), "");
  // The attach of a missing session answers and closes.
  auto a = d.Client();
  EXPECT_EQ(a->AskText(R"({"cmd":"attach","name":"nope"})"), R"({"ok":false,"error":"no such session"})");
  EXPECT_TRUE(a->Closed());
}

TEST(Server, SessionLifecycle) {
  Daemon d;
  auto p = d.Client();
  // The program blocks in read until the send below gives it a line, so it is surely alive for the
  // checks in between.
  EXPECT_EQ(p->AskText(R"({"cmd":"new","name":"s","command":["sh","-c","read x; exit 3"]})"),
            R"({"ok":true})");
  auto st = p->Ask(R"({"cmd":"state","name":"s"})");
  EXPECT_TRUE(st.Truthy("exists"));
  EXPECT_FALSE(st.Truthy("dead"));
  ASSERT_TRUE(st.Has("exit"));
  // "exit" is present but null while the program runs, so a client can tell "still running" from
  // exit code 0.
  EXPECT_TRUE(st.Get("exit").first.IsNone());
  EXPECT_GT(jsonx::ToNumber(st.Get("pid").first, true), 0);
  EXPECT_EQ(
      text_of(st).find(R"("client_input":0,"clients":0,"command":["sh","-c","read x; exit 3"],"pid":)") !=
          std::string::npos,
      true)
      << text_of(st);
  EXPECT_EQ(p->AskText(R"({"cmd":"new","name":"s","command":["true"]})"),
            R"({"ok":false,"error":"session exists and is alive"})");

  EXPECT_EQ(p->AskText(R"({"cmd":"send","name":"s","text":"go"})"), R"({"ok":true})");
  st = d.WaitState("s", [](const jsonx::Object& o) { return o.Truthy("dead"); });
  // The 45 characters reach just past the exit code 3. The comparison also fixes the order of the
  // keys.
  EXPECT_EQ(text_of(st).substr(0, 45), R"({"ok":true,"exists":true,"dead":true,"exit":3)");
  // The screen of a dead session can still be read until its name is reused or killed.
  EXPECT_NE(d.WaitScreen("s", "go"), "");

  // A dead session's name takes a new one.
  EXPECT_EQ(p->AskText(R"({"cmd":"new","name":"s","command":["echo",7,"hello"]})"), R"({"ok":true})");
  EXPECT_NE(d.WaitScreen("s", "hello").find("hello"), std::string::npos);
  auto echoed = d.WaitState("s", [](const jsonx::Object& o) { return o.Truthy("dead"); });
  EXPECT_NE(text_of(echoed).find(R"("command":["echo","hello"])"), std::string::npos) << text_of(echoed);
  EXPECT_NE(text_of(echoed).find(R"("exit":0)"), std::string::npos);

  EXPECT_EQ(p->AskText(R"({"cmd":"kill","name":"s"})"), R"({"ok":true})");
  EXPECT_EQ(p->AskText(R"({"cmd":"kill","name":"s"})"), R"({"ok":false,"error":"no such session"})");
  EXPECT_EQ(p->AskText(R"({"cmd":"state","name":"s"})"), R"({"ok":true,"exists":false})");

  auto missing = p->Ask(R"({"cmd":"new","name":"m","command":["brannox-no-such-program"]})");
  EXPECT_FALSE(missing.Truthy("ok"));
  EXPECT_NE(missing.String("error").find("executable file not found"), std::string::npos);
  auto no_dir = p->Ask(R"({"cmd":"new","name":"m","command":["true"],"cwd":"/nonexistent-brannox"})");
  EXPECT_NE(no_dir.String("error").find("no such file or directory"), std::string::npos) << text_of(no_dir);
  // A name enters the table only after its program has started, so the two failed attempts leave
  // nothing behind.
  EXPECT_EQ(p->AskText(R"({"cmd":"state","name":"m"})"), R"({"ok":true,"exists":false})");
}

TEST(Server, Sizes) {
  Daemon d;
  struct Case {
    const char* size;
    std::string seen;  // what stty size shows: rows, then columns
  } cases[] = {
      {"", "50 200"},
      {R"(,"cols":0)", "50 200"},
      {R"(,"cols":-5)", "50 200"},
      {R"(,"cols":70000)", "50 200"},
      {R"(,"cols":"120","rows":40)", "40 120"},
      {R"(,"cols":80.9)", "50 80"},
      {R"(,"cols":65536)", "50 80"},
      {R"(,"cols":"wide")", "50 80"},
      {R"(,"cols":5000,"rows":3000)", "1000 1000"},
  };
  int i = 0;
  // 70000 is out of range and gives the default of 200. 65536 passes the range check but becomes 0
  // in 16 bits, and "wide" is read as 0; both end up as 80 columns. 5000 by 3000 is cut to 1000
  // each.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    // Sessions of earlier rows are still alive through cat, so each row needs a new name.
    std::string name = "z" + std::to_string(i++);
    auto answer = d.Ask(R"({"cmd":"new","name":")" + name +
                        R"(","command":["sh","-c","stty size; echo done; exec cat"])" + tc.size + "}");
    ASSERT_TRUE(answer.Truthy("ok")) << text_of(answer);
    // "done" is printed after the size, so once it shows, the size line is complete.
    std::string screen = d.WaitScreen(name, "done");
    EXPECT_NE(screen.find(tc.seen + "\ndone"), std::string::npos) << screen;
  }
}

TEST(Server, ListInByteOrder) {
  Daemon d;
  for (const char* name : {"b", "a", "B"}) {
    ASSERT_TRUE(
        d.Ask(R"({"cmd":"new","name":")" + std::string(name) + R"(","command":["sh","-c","exec cat"]})")
            .Truthy("ok"));
  }
  auto got = d.Ask(R"({"cmd":"list"})");
  jsonx::Value listed = got.Get("sessions").first;
  const auto* sessions = listed.AsList();
  ASSERT_NE(sessions, nullptr);
  std::vector<std::string> names;
  for (const auto& s : *sessions) {
    names.push_back(s.AsObject().String("name"));
    EXPECT_TRUE(s.AsObject().ObjectAt("state").Truthy("exists"));
  }
  // Upper case sorts first by bytes: B is 0x42, a is 0x61 and b is 0x62. The sessions were made in
  // another order on purpose.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(Server, ConcurrentSendsDoNotInterleave) {
  Daemon d;
  ASSERT_TRUE(d.Ask(R"({"cmd":"new","name":"t","command":["sh","-c","stty -echo; echo ready; exec cat"]})")
                  .Truthy("ok"));
  // Text sent before stty has run would be echoed by the terminal as well. After "ready" only
  // cat's own output appears.
  d.WaitScreen("t", "ready");
  std::string a(40, 'a'), b(40, 'b');
  auto start = ctx::Steady::now();
  std::thread one(
      [&] { EXPECT_EQ(d.Ask(R"({"cmd":"send","name":"t","text":")" + a + "\"}").Truthy("ok"), true); });
  std::thread two(
      [&] { EXPECT_EQ(d.Ask(R"({"cmd":"send","name":"t","text":")" + b + "\"}").Truthy("ok"), true); });
  one.join();
  two.join();
  // Each send holds the session's turn through its default pause of 250 ms, so two in a row take
  // at least 500 ms.
  EXPECT_GE(ctx::Steady::now() - start, 500ms);
  d.WaitScreen("t", a);
  // The added line feed lets the search for a whole line match even when the text is the last one
  // on the screen.
  std::string screen = d.WaitScreen("t", b) + "\n";
  EXPECT_NE(screen.find("\n" + a + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n" + b + "\n"), std::string::npos) << screen;
}

// Pieces of a longer text come without the carriage return; the last one brings it after its own
// pause.
TEST(Server, SendInPiecesWithThePauseAsked) {
  Daemon d;
  ASSERT_TRUE(d.Ask(R"({"cmd":"new","name":"t","command":["sh","-c","stty -echo; echo ready; exec cat"]})")
                  .Truthy("ok"));
  d.WaitScreen("t", "ready");
  auto p = d.Client();
  auto start = ctx::Steady::now();
  EXPECT_EQ(p->AskText(R"({"cmd":"send","name":"t","text":"one-","enter":false})"), R"({"ok":true})");
  // Staying under 250 ms shows that a piece without Enter skips the default pause.
  EXPECT_LT(ctx::Steady::now() - start, 250ms);
  start = ctx::Steady::now();
  EXPECT_EQ(p->AskText(R"({"cmd":"send","name":"t","text":"two","pause_ms":600})"), R"({"ok":true})");
  EXPECT_GE(ctx::Steady::now() - start, 600ms);
  std::string screen = d.WaitScreen("t", "one-two") + "\n";
  // An Enter after the first piece would have made cat print "one-" on a line of its own.
  EXPECT_NE(screen.find("\none-two\n"), std::string::npos) << screen;
}

TEST(Server, ShutdownEndsEverything) {
  Daemon d;
  // exec puts sleep in the shell's place, so the pid in the state is that of the sleeping program
  // itself.
  ASSERT_TRUE(d.Ask(R"({"cmd":"new","name":"s","command":["sh","-c","exec sleep 1000"]})").Truthy("ok"));
  auto st = d.Ask(R"({"cmd":"state","name":"s"})");
  int pid = static_cast<int>(jsonx::ToNumber(st.Get("pid").first, true));
  ASSERT_GT(pid, 0);
  // This client asks for nothing; it is here to show that a shutdown closes other connections too.
  auto watcher = d.Client();
  auto p = d.Client();
  EXPECT_EQ(p->AskText(R"({"cmd":"shutdown"})"), R"({"ok":true})");
  EXPECT_TRUE(p->Closed());
  EXPECT_TRUE(watcher->Closed());
  EXPECT_TRUE(d.server().Done()->WaitFor(20s));
  // ReadFile gives "<absent>" for a missing file. The check may follow Done directly because the
  // state file is released before done is set.
  EXPECT_EQ(testkit::ReadFile(StatePath(d.project())), "<absent>");
  auto deadline = in(20s);
  while (lockfile::ProcessAlive(pid) && ctx::Steady::now() < deadline) ctx::Background()->WaitFor(10ms);
  // The process may take a moment to vanish after the stop, hence the loop with a limit above.
  EXPECT_FALSE(lockfile::ProcessAlive(pid));
  // New connections are refused, and a second Stop returns at once.
  Peer late(d.port());
  EXPECT_FALSE(late.connected());
  d.server().Stop();
}

TEST(Server, SecondDaemonForTheProject) {
  Daemon d;
  std::string before = testkit::ReadFile(StatePath(d.project()));
  auto [g, c] = run::Group::New(ctx::Background());
  Options o;
  o.Project = d.project();
  o.Group = g;
  Server second = Server::New(o);
  // Both daemons live in this process, so the record names our own pid. clearImpostor leaves such
  // a record alone, and Acquire then reports its holder.
  auto port = second.Start();
  ASSERT_FALSE(port.ok());
  auto running = fault::As<AlreadyRunningError>(port.error());
  ASSERT_NE(running, nullptr) << port.error().Text();
  EXPECT_EQ(running->PID, static_cast<int>(::getpid()));
  EXPECT_EQ(port.error().Text(),
            "a terminal daemon is already running for this project (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(testkit::ReadFile(StatePath(d.project())), before);
  // This server never held the record, so Stop has no file to release. Its group never got a task
  // and ends without an error.
  second.Stop();
  EXPECT_FALSE(g->Wait());
  auto rec = jsonx::DecodeObject(before);
  ASSERT_TRUE(rec.ok());
  // The keys come in the order start() sets them; "start" is present because this process has a
  // readable start token.
  EXPECT_EQ(rec->Keys(), (std::vector<std::string>{"port", "cookie", "pid", "start"}));
  EXPECT_EQ(rec->String("start"), registry::SystemProcesses().Info(::getpid())->Start);
  // 32 random bytes written as two hex digits each make 64 characters.
  EXPECT_EQ(rec->String("cookie").size(), 64u);
}

TEST(StatePath, Join) {
  EXPECT_EQ(StatePath("/work/p"), "/work/p/.brannox/term.json");
  EXPECT_EQ(StatePath("/work/p/"), "/work/p/.brannox/term.json");
}

}  // namespace
}  // namespace brannox::termd

namespace brannox::termd {
namespace {

TEST(Server, StartLogsWhereItListens) {
  testkit::TempDir dir("brannox-termd");
  auto [g, c] = run::Group::New(ctx::Background());
  std::vector<std::string> lines;
  Options o;
  o.Project = dir.path();
  o.Group = g;
  // The list has no lock of its own, so it is read only after the group has ended and no task can
  // still log.
  o.Log = [&lines](std::string_view l) { lines.emplace_back(l); };
  Server s = Server::New(o);
  auto port = s.Start();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  s.Stop();
  EXPECT_FALSE(g->Wait());
  // A fresh folder has no old state file to clear, so the listening line is the only one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "brannox-term: listening on 127.0.0.1:" + std::to_string(*port) + " — state in " +
                          StatePath(dir.path()));
  EXPECT_TRUE(s.Done()->Done());
}

}  // namespace
}  // namespace brannox::termd
