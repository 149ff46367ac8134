/*
 * Logs the pool's lines and runs the person's menu beside them. Log and Event both go through
 * record, which cleans a line, puts it in the ring under mu_ and, once the lock is released,
 * appends it to cli.log and shows it if the log is being followed. Run prints the menu, reads an
 * answer through ask and hands over to toggle, open or logs; these return true to go back to the
 * menu and false once the closing line has been said. Echo starts on and Run turns it off, so that
 * lines logged by other tasks do not land among the prompts.
 */
#include "menu/menu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fsx/fsx.h"
#include "jsrt/jsrt.h"
#include "menu/internal.h"
#include "pathx/pathx.h"
#include "strx/strx.h"

namespace brannox::menu {

namespace {

// Written by closing() alone, so a loop that ends without closing the terminals ends on this line.
constexpr std::string_view kClosing =
    "couriers stopped — terminals stay (brannox attach <agent> reconnects; brannox stop closes them)\n";
constexpr std::string_view kTmuxHint = " (tmux's Ctrl-b then d also works)";

// Opened anew for every line so that a file removed or replaced meanwhile never takes the menu
// with it. Never created here, never followed through a link, never waited on (a FIFO).
void append_line(const std::string& path, const std::string& line) {
  // Without O_CREAT a removed file stays removed. O_NONBLOCK makes the open of a FIFO without a
  // reader fail at once instead of holding up the task that logs.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Line and line end go out in one WriteAll call; two calls would leave a gap where another
  // task's line could be appended.
  std::string whole = line + "\n";
  (void)fsx::WriteAll(fd, whole, path);
  ::close(fd);
}

// Empties (or makes) the run's log file; the error says why the run goes without one.
Status empty_log(const std::string& path) {
  // O_NOFOLLOW makes the open fail when cli.log itself is a link, before O_TRUNC could empty the
  // link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return fault::PathErr("open", path, errno);
  struct stat st;
  // Asked of the open descriptor, not of the path, so the answer is about the very file that was
  // opened. A FIFO with a reader, or a device, can be opened for writing but cannot keep a log.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  // No call has to have failed on this path, so errno may mean nothing and EINVAL is given
  // instead.
  if (!regular) return fault::PathErr("open", path, EINVAL);
  return {};
}

// A member as display text. Missing and null both become "", which lets HumanEvent leave out an
// absent sender; other types go through ToString, so 12 reads "12" and [1,2] reads "1,2".
std::string field(const jsonx::Object& ev, std::string_view key) {
  auto [v, present] = ev.Get(key);
  if (!present || v.IsNone()) return "";
  return strx::CleanControls(jsonx::ToString(v));
}

// Any backend but "native" gets the tmux hint, an empty one included.
std::string hint_for(const std::string& backend) {
  return backend == "native" ? "" : std::string(kTmuxHint);
}

}  // namespace

// Scanning stops at the first character that is not a digit: "2x" gives 2, "1.9" gives 1, "0x2"
// gives 0 and "-1" gives -1.
double leadingDigits(std::string_view answer) {
  std::string_view s = jsrt::Trim(answer);
  std::string number;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number.push_back(s[i++]);
  // Where the digits start, after any sign, so that "+" alone is seen to have none.
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') number.push_back(s[i++]);
  if (i == digits) return 0;
  // Converted as a double, so a very long run of digits becomes a huge number instead of
  // overflowing an integer.
  return std::trunc(jsrt::StringToNumber(number));
}

// Returns a copy of the row, so the caller's choice does not depend on the vector afterwards.
std::optional<Row> pick(const std::vector<Row>& rows, std::string_view answer) {
  const double n = leadingDigits(answer);
  // The range is checked while n is still a double, because casting a value like 1e23 to size_t is
  // undefined. With 7 rows "7" takes index 6 and "8" takes nothing; with no rows nothing can pass.
  if (!(n >= 1 && n <= static_cast<double>(rows.size()))) return std::nullopt;
  return rows[static_cast<std::size_t>(n) - 1];
}

// Whatever is not one of the two words is a no, so Enter alone declines a [y/N] question.
bool yes(std::string_view answer) {
  const std::string a = jsrt::LowerCase(jsrt::Trim(answer));
  return a == "y" || a == "yes";
}

// A match anywhere in the text is enough, whatever the case: "unpaged" counts because it contains
// "paged". The pattern is compiled on the first call and shared from then on.
bool isWarning(std::string_view text) {
  static const RE2 pattern("(?i)skipped|cannot reach|rejected|error|paged|could not|crashed|attention:");
  return RE2::PartialMatch(text, pattern);
}

// gmtime_r fills the caller's struct; gmtime's shared one could be overwritten by another task
// that logs at the same moment.
std::string stamp(clock::Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Absent members leave a blank in the sentence and do not make the event fail.
std::string HumanEvent(const jsonx::Object& ev) {
  const std::string kind = field(ev, "event");
  if (kind == "paged")
    return "brannox: paged the owner about #" + field(ev, "message_id") + " — " + field(ev, "session");
  if (kind == "receipt")
    return "brannox: receipt for #" + field(ev, "message_id") + " after " + field(ev, "seconds") + "s — " +
           field(ev, "session");
  if (kind == "launched")
    return "brannox: terminal started — " + field(ev, "session") + " (" + field(ev, "command") + ")";
  if (kind == "reminded")
    return "brannox: reminded about #" + field(ev, "message_id") + " (" + field(ev, "after_seconds") +
           "s waiting) — " + field(ev, "session");
  if (kind == "delivered") {
    const std::string sender = field(ev, "sender");
    return "brannox: delivered message #" + field(ev, "message_id") +
           (sender.empty() ? "" : " from @" + sender) + " → " + field(ev, "session");
  }
  if (kind == "relaunched")
    return "brannox: terminal restarted — " + field(ev, "session") + " (" + field(ev, "command") + ", " +
           field(ev, "reason") + ")";
  // A kind not listed above, or none at all, is shown as its compact JSON; if that cannot be
  // encoded the text is empty.
  auto text = jsonx::EncodeLine(ev);
  return text.ok() ? *text : "";
}

// The default for MaxLines must be in place before the Log call below: with 0, record would trim
// the ring until it was empty and keep nothing.
Menu::Menu(Options o) : options_(std::move(o)) {
  if (options_.MaxLines == 0) options_.MaxLines = kDefaultMaxLines;
  const std::string dir = pathx::Join(options_.Project, ".brannox");
  const std::string path = pathx::Join(dir, "cli.log");
  if (!fsx::MkdirAll(dir, 0755).ok()) return;
  Status made = empty_log(path);
  if (made.ok()) {
    // Set only once the file has been opened and emptied. An empty logPath_ is how record knows to
    // leave the disk alone.
    logPath_ = path;
    return;
  }
  // lstat looks at the link itself, not its target. Other reasons for having no file pass without
  // a line. The warning reaches the ring and Stderr, as logPath_ is still empty and echo is on.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    Log("brannox: WARNING: " + path +
        " is a symbolic link — left alone; this run's log stays in the menu (option 5)");
}

std::unique_ptr<Menu> New(Options o) {
  return std::make_unique<Menu>(std::move(o));
}

clock::Time Menu::now() const {
  return options_.Now ? options_.Now() : clock::System().Now();
}

// Reached from the menu's task and, through record and Event, from any task that logs, so Stdout
// must bear calls from several tasks. No lock is held here.
void Menu::say(std::string_view text) const {
  if (options_.Stdout) options_.Stdout(text);
}

Menu::Recorded Menu::record(std::string_view text) {
  std::string clean = strx::CleanControls(text);
  // Stamped before the lock is taken, so two tasks logging at once may enter the ring in the other
  // order than their stamps.
  const std::string line = stamp(now()) + "  " + clean;
  const bool warning = isWarning(clean);
  bool follow = false, echo = false;
  {
    syncx::Lock l(mu_);
    buffer_.push_back(line);
    while (buffer_.size() > options_.MaxLines) buffer_.pop_front();
    // Both counts run until the log view resets them and do not drop when the ring does: with
    // MaxLines 3 and five lines, the ring holds 3 and newSince_ says 5.
    ++newSince_;
    if (warning) ++warnings_;
    // The flags are copied out so that the writes below happen after the lock is released; a slow
    // disk or terminal then does not block other tasks at mu_.
    follow = follow_;
    echo = echo_;
  }
  if (!logPath_.empty()) append_line(logPath_, line);
  if (follow) say(line + "\n");
  return {std::move(clean), echo};
}

void Menu::Log(const std::string& line) {
  const Recorded kept = record(line);
  // The echo leaves out the stamp, which the ring, the file and a followed view show.
  if (kept.echo && options_.Stderr) options_.Stderr(kept.text + "\n");
}

void Menu::Event(const jsonx::Object& event) {
  auto text = jsonx::EncodeLine(event);
  // An event that cannot be encoded is dropped whole: neither kept nor shown.
  if (!text.ok()) return;
  // The JSON is what gets recorded and judged for a warning, while the person sees the human line,
  // on Stdout and not on Stderr as for Log.
  if (record(*text).echo) say(HumanEvent(event) + "\n");
}

std::string Menu::Render() {
  // Asked for before mu_ is taken, so the Runner is free to log from inside Rows without a
  // deadlock.
  const std::vector<Row> rows = options_.Runner->Rows();
  long long running = 0;
  for (const Row& r : rows) running += r.Running;
  std::size_t warnings = 0, fresh = 0;
  {
    syncx::Lock l(mu_);
    warnings = warnings_;
    fresh = newSince_;
  }
  std::string out = "\n";
  out += fmt::format("── brannox — {}/{} running · {} ──\n", running,
                     strx::Plural(static_cast<long long>(rows.size()), "agent"),
                     strx::Plural(static_cast<long long>(warnings), "warning"));
  out += fmt::format("  {:<28}{}\n", "1  list agents", "2  start or stop an agent");
  out += fmt::format("  {:<28}{}\n", "3  open agent session", "4  add agent");
  // The count is put into the label first, so the padding to 28 covers it: "5  logs (0 new)" is 15
  // wide and gets 13 spaces, "5  logs (1234 new)" is 18 and gets 10.
  out += fmt::format("  {:<28}{}\n", fmt::format("5  logs ({} new)", fresh), "6  exit");
  return out;
}

std::string Menu::ListView() {
  const std::vector<Row> rows = options_.Runner->Rows();
  if (rows.empty()) return "  no agents yet — option 4 adds the first one\n";
  // Read once, so the ages in one list are measured from the same moment.
  const clock::Time t = now();
  std::string out;
  // A row carries senders, reasons and names from outside: each line is cleaned as a log line is.
  auto row = [&out](std::string_view line) { out.append(strx::CleanControls(line)).push_back('\n'); };
  for (const Row& r : rows) {
    const std::string by_hand = r.ByHand.empty() ? "" : "   by hand: " + r.ByHand;
    // Elsewhere matters only for a row that is not running here; a running row is listed as
    // running whatever it holds.
    if (!r.Running && r.Elsewhere > 0) {
      row(fmt::format(
          "  ○ {} — its courier runs outside this pool (pid {}): brannox attach {} joins its terminal{}",
          r.Name, r.Elsewhere, r.Name, by_hand));
      continue;
    }
    if (!r.Running) {
      row(fmt::format("  ○ {} — {} (option 2 starts it){}", r.Name,
                      r.StoppedReason.empty() ? "stopped" : r.StoppedReason, by_hand));
      continue;
    }
    std::string last;
    if (!r.Last.At.IsZero()) {
      // From nanoseconds to whole seconds, halves rounded up: 2.5 s shows as 3.
      const double age = jsrt::Round(static_cast<double>(t.Sub(r.Last.At).count()) / 1e9);
      // A receipt older than the last delivery belongs to an earlier one. Delivered 2 s ago with a
      // receipt 60 s ago is still awaiting; equal times count as received.
      const bool awaiting = r.Last.ReceiptAt.IsZero() || r.Last.ReceiptAt.Before(r.Last.At);
      last = "   last delivery " + jsonx::FormatNumber(age) + "s ago" +
             (r.Last.From.empty() ? "" : " from @" + r.Last.From) + " → " +
             (awaiting ? std::string("awaiting receipt")
                       : "receipt in " + jsonx::ToString(r.Last.Seconds) + "s");
    }
    row(fmt::format("  ● {} ({}{}) — listening   terminal {}{}{}", r.Name,
                    r.Provider.empty() ? "?" : r.Provider,
                    r.Permissions == "full" ? ", FULL permissions" : "", r.Session, last, by_hand));
    // Needs its own call: a line break inside a row's text would be cleaned away.
    if (!r.Held.empty()) row("      " + r.Held);
  }
  return out;
}

Result<std::string> Menu::ask(const ctx::Ctx& c, std::string_view prompt) {
  say(prompt);
  auto line = options_.Prompt->ReadLine(c);
  if (!line.ok()) return line.error();
  // A line may still come back after the run was cancelled; this keeps the callers from acting on
  // it.
  if (c->Done()) return c->Error();
  return line;
}

// Returns false every time, so a caller can leave the loop with "return closing()".
bool Menu::closing() {
  say(kClosing);
  return false;
}

bool Menu::Run(const ctx::Ctx& c) {
  {
    syncx::Lock l(mu_);
    // Nothing turns echo on again, so after this a logged line reaches the screen only while it is
    // followed.
    echo_ = false;
  }
  for (;;) {
    say(Render());
    auto got = ask(c, "> ");
    if (!got.ok()) return closing();
    const std::string answer(jsrt::Trim(*got));
    if (answer.empty()) continue;
    if (answer == "1") {
      say(ListView());
    } else if (answer == "2") {
      // On false the closing line has already been said, so it is not said again here; the same
      // goes for options 3 and 5.
      if (!toggle(c)) return false;
    } else if (answer == "3") {
      if (!open(c)) return false;
    } else if (answer == "4") {
      auto [row, added] = options_.Runner->AddAgent(c);
      say(added ? "  " + row.Name + " is authorized and in the pool — option 2 starts it\n"
                : std::string("  no agent was added\n"));
    } else if (answer == "5") {
      if (!logs(c)) return false;
    } else if (answer == "6") {
      auto close = ask(c, "also close the agent terminals? [y/N] ");
      // End of input at this question is taken as a no: the terminals stay open.
      if (!close.ok() || !yes(*close)) return closing();
      options_.Runner->CloseTerminals(c, [this](const std::string& text) { say(text); });
      return true;
    } else {
      say("  pick 1–6\n");
    }
  }
}

bool Menu::toggle(const ctx::Ctx& c) {
  const SayFunc say_fn = [this](const std::string& text) { say(text); };
  for (;;) {
    // Fetched anew on each pass so the list shows what the last start or stop did. pick works on
    // this same vector, so a number means the row that was printed beside it.
    const std::vector<Row> rows = options_.Runner->Rows();
    if (rows.empty()) {
      say("  no agents yet — option 4 adds one\n");
      return true;
    }
    std::string list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      list += fmt::format("  {}  {} {}{}\n", i + 1, rows[i].Running ? "●" : "○", rows[i].Name,
                          rows[i].Running ? " — running" : "");
    }
    say(list);
    auto got = ask(c, "start/stop which? (number, Enter returns to the menu) ");
    if (!got.ok()) return closing();
    // Only a truly empty line goes back; a line of blanks goes on to pick and gets "no such
    // number".
    if (got->empty()) return true;
    auto row = pick(rows, *got);
    if (!row) {
      say("  no such number\n");
      continue;
    }
    if (row->Running) {
      const bool closed = options_.Runner->Stop(c, row->Key, say_fn);
      std::string out = "  " + row->Name +
                        (closed ? ": stopped — its terminal closed\n"
                                : ": stopped — its terminal is still open (option 3 attaches)\n");
      // The row was copied before the stop, so this names the hand-started sessions as they were
      // listed.
      if (!row->ByHand.empty())
        out += "  " + row->Name + ": left running — " + row->ByHand +
               ", started with brannox as: yours to close\n";
      say(out + "\n");
      continue;
    }
    // No Start is tried while a courier outside this pool holds the agent.
    if (row->Elsewhere > 0) {
      say(fmt::format(
          "  {}: its courier runs outside this pool (pid {}) — brannox stop {} ends it, and then it can "
          "start here\n\n",
          row->Name, row->Elsewhere, row->Name));
      continue;
    }
    say("  With full permissions, " + row->Name + " works without asking you first.\n" +
        "  Without them, it stops before some actions and waits for your OK in its terminal (menu option "
        "3).\n");
    auto full = ask(c, "  start " + row->Name + " with full permissions? [y/N] ");
    // End of input here ends the menu without starting the agent, unlike an "n", which starts it
    // with normal permissions.
    if (!full.ok()) return closing();
    const bool is_full = yes(*full);
    say("  starting " + row->Name + (is_full ? " with FULL permissions" : " normally") + " ...\n");
    if (!options_.Runner->Start(c, row->Key, is_full ? "full" : "normal")) {
      say("  " + row->Name + ": start failed — the logs (option 5) say why\n\n");
      continue;
    }
    // The row is looked up again because starting may have given it a session. If it has left the
    // pool meanwhile, the key serves as the name and the session stays blank.
    std::string name = row->Key, session;
    for (const Row& now_row : options_.Runner->Rows()) {
      if (now_row.Key != row->Key) continue;
      name = now_row.Name;
      session = now_row.Session;
      break;
    }
    say("  ● " + name + " is listening" + (is_full ? " with FULL permissions" : "") + " — terminal " +
        session + "\n\n");
  }
}

bool Menu::open(const ctx::Ctx& c) {
  for (;;) {
    std::vector<Row> running;
    // Stopped agents are dropped before numbering: with one stopped and two running, "1" is the
    // first running one. Moving out of r is fine, since Rows returned a vector of its own.
    for (Row& r : options_.Runner->Rows()) {
      if (r.Running) running.push_back(std::move(r));
    }
    if (running.empty()) {
      say("  no running agents to open — option 2 starts one\n");
      return true;
    }
    std::string list = "  to leave an agent's terminal later: press Ctrl-]" +
                       hint_for(running.front().Backend) + " — you'll come back to this list\n";
    for (std::size_t i = 0; i < running.size(); ++i) {
      list += fmt::format("  {}  {} ({})\n", i + 1, running[i].Name,
                          running[i].Provider.empty() ? "?" : running[i].Provider);
    }
    say(list);
    auto got = ask(c, "open which? (number, Enter returns to the menu) ");
    if (!got.ok()) return closing();
    if (got->empty()) return true;
    auto row = pick(running, *got);
    if (!row) {
      say("  no such number\n");
      continue;
    }
    say("brannox: attaching to " + row->Name + " — to detach: press Ctrl-]" + hint_for(row->Backend) + "\n");
    auto [code, err] = options_.Runner->Attach(c, row->Key);
    // With an error the attach never began, so the code is not looked at. Code 0 says nothing and
    // the list comes back.
    if (err) {
      const std::string why = options_.Reason ? options_.Reason(err) : err.Text();
      say("brannox: attach could not start (" + why + ")\n");
    } else if (code != 0) {
      say(fmt::format("brannox: attach ended with code {} (is the terminal still there? option 1 shows it)\n",
                      code));
    }
  }
}

bool Menu::logs(const ctx::Ctx& c) {
  std::vector<std::string> copied;
  std::size_t total = 0;
  {
    syncx::Lock l(mu_);
    total = buffer_.size();
    // With 2000 lines kept the view starts at index 1960; with 40 or fewer it starts at 0.
    const std::size_t from = total > 40 ? total - 40 : 0;
    copied.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end());
    // Reset under the same lock as the copy, so a line logged right after it counts as new instead
    // of being lost to both.
    warnings_ = 0;
    newSince_ = 0;
  }
  std::string out =
      fmt::format("── logs — last {} of {} this run · full file {} ──\n", copied.size(), total, logPath_);
  for (const std::string& line : copied) out += line + "\n";
  say(out);
  auto got = ask(c, "[Enter] back · f+Enter follow live: ");
  if (!got.ok()) return closing();
  if (jsrt::LowerCase(jsrt::Trim(*got)) != "f") return true;
  {
    syncx::Lock l(mu_);
    follow_ = true;
  }
  auto done = ask(c, "(following — press Enter to stop)\n");
  {
    syncx::Lock l(mu_);
    // Cleared before the answer is checked, so end of input stops the following too.
    follow_ = false;
  }
  if (!done.ok()) return closing();
  return true;
}

}  // namespace brannox::menu
