#pragma once
// The interactive pool menu: six options over the project's agents, reached through two small
// seams (Runner for the pool, Prompter for the person's lines), and the run's log: every pool line
// and delivery event stamped, kept in a ring and appended to <project>/.brannox/cli.log.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "syncx/mutex.h"

namespace brannox::menu {

// An agent's last delivery as a row shows it.
struct Delivery {
  clock::Time At = {};         // zero when none
  std::string From = {};       // the sender's username; may be empty
  clock::Time ReceiptAt = {};  // zero when none
  jsonx::Value Seconds = {};   // what the receipt took, as the event held it
};

// One agent as the menu shows it.
struct Row {
  std::string Key = {};  // the username; handed back to the Runner
  std::string Name = {};
  bool Running = false;
  std::string Provider = {};  // empty when unknown
  std::string Session = {};
  std::string Permissions = {};  // "full" with full permissions
  std::string Backend = {};      // "native", else tmux
  std::string StoppedReason = {};
  menu::Delivery Last = {};
  std::string ByHand = {};  // its live hand-started sessions; empty when none
  int Elsewhere = 0;        // pid of its courier outside this pool; 0 when none
  std::string Held = {};    // about a pointer its courier holds back; empty when none
};

// Gets fragments that carry their own line ends.
using SayFunc = std::function<void(const std::string&)>;
// A text written as it is; write errors are the writer's to ignore.
using WriteFunc = std::function<void(std::string_view)>;

// The pool's operations. Every one runs on the menu's task.
class Runner {
 public:
  virtual ~Runner() = default;
  // Authorizes agents into the pool; the first one's row and true when one joined.
  virtual std::pair<Row, bool> AddAgent(const ctx::Ctx& c) = 0;
  // Joins the console to the agent's terminal until the person detaches. An error: the attach
  // did not start.
  virtual std::pair<int, Err> Attach(const ctx::Ctx& c, const std::string& key) = 0;
  virtual void CloseTerminals(const ctx::Ctx& c, const SayFunc& say) = 0;
  virtual std::vector<Row> Rows() = 0;
  // permissions: "normal" or "full". True when the courier started.
  virtual bool Start(const ctx::Ctx& c, const std::string& key, const std::string& permissions) = 0;
  // Stops the courier and closes its terminal; true when the terminal was closed.
  virtual bool Stop(const ctx::Ctx& c, const std::string& key, const SayFunc& say) = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The next line without its line end; an error at end of input or once c is cancelled.
  [[nodiscard]] virtual Result<std::string> ReadLine(const ctx::Ctx& c) = 0;
};

inline constexpr std::size_t kDefaultMaxLines = 2000;

struct Options {
  menu::Runner* Runner = nullptr;         // required
  Prompter* Prompt = nullptr;             // required
  WriteFunc Stdout = {};                  // the menu, its answers and human event lines; absent: not written
  WriteFunc Stderr = {};                  // log lines while they are echoed; absent: not written
  std::string Project = {};               // required
  std::function<clock::Time()> Now = {};  // absent: the system clock
  std::size_t MaxLines = 0;               // log lines kept; 0 means kDefaultMaxLines
  std::function<std::string(const Err&)> Reason = {};  // an attach error in a few words; absent: its text
};

// One line of human text for a delivery event. Fields from outside, and the encoding shown for
// a kind without words of its own, have their control characters cleaned (strx::CleanControls),
// so an event is always exactly one line on the person's terminal.
std::string HumanEvent(const jsonx::Object& event);

class Menu {
 public:
  // Makes <project>/.brannox and an empty cli.log there; without them the run keeps its log in
  // memory only. A symbolic link planted as cli.log is refused with one warning line, never
  // truncated or written through.
  explicit Menu(Options o);
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // One log line without its line end; echoed to Stderr until the loop starts. Any task.
  void Log(const std::string& line) EXCLUDES(mu_);
  // A delivery event, kept as compact JSON; shown as its human line until the loop starts. Any task.
  void Event(const jsonx::Object& event) EXCLUDES(mu_);

  std::string Render() EXCLUDES(mu_);
  // The text of option 1.
  std::string ListView();
  // The menu loop; true only when the person exited with option 6 and closed the terminals.
  bool Run(const ctx::Ctx& c);

  // The full path of cli.log, or empty when the run has none.
  const std::string& LogPath() const { return logPath_; }

 private:
  friend struct menuAccess;

  struct Recorded {
    std::string text;  // cleaned, without the stamp
    bool echo;         // still echoed
  };
  // Cleans text once (it carries names, answers and errors from outside), then stamps and keeps
  // it: the ring, cli.log, a followed view and the echo all show the same one line.
  Recorded record(std::string_view text) EXCLUDES(mu_);
  void say(std::string_view text) const;
  [[nodiscard]] Result<std::string> ask(const ctx::Ctx& c, std::string_view prompt);
  bool closing();
  bool toggle(const ctx::Ctx& c);
  bool open(const ctx::Ctx& c);
  bool logs(const ctx::Ctx& c);
  clock::Time now() const;

  Options options_;
  std::string logPath_;  // set once by the constructor

  // Taken by the courier tasks that log; nothing is written or called under it.
  syncx::Mutex mu_;
  std::deque<std::string> buffer_ GUARDED_BY(mu_);
  std::size_t warnings_ GUARDED_BY(mu_) = 0;
  std::size_t newSince_ GUARDED_BY(mu_) = 0;
  bool follow_ GUARDED_BY(mu_) = false;
  bool echo_ GUARDED_BY(mu_) = true;
};

std::unique_ptr<Menu> New(Options o);

}  // namespace brannox::menu
