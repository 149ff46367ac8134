#pragma once
// Within term only: reading tmux's arguments and answers, and inside the native backend the
// connection to the daemon and the attach client's two small machines, the detach-key scanner and
// the DEC private mode observer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "syncx/mutex.h"
#include "term/backend.h"

namespace brannox::term {

// The leading integer of s after whitespace, with an optional sign; 0 when there are no digits
// or the value does not fit in 64 bits.
std::int64_t parseLeadingInt(std::string_view s);

// The fields of a pane's display-message answer "dead<TAB>activity<TAB>command": Dead when the
// first is exactly "1", the activity read by parseLeadingInt, the command up to any further tab.
PaneState paneFields(std::string_view answer);

// A list-sessions answer of lines "dead<TAB>activity<TAB>command<TAB>name": each session's pane by
// its name (after the last tab; tmux escapes a tab in a name). Lines of fewer fields are skipped.
std::map<std::string, PaneState> paneLines(std::string_view answer);

// The first line of error output that is not blank, trimmed; empty when there is none.
std::string firstLine(std::string_view bytes);

// The working folder as a tmux -c argument: "#" doubled (tmux expands formats there, and a
// format can run a command) and "/" added after a final ";" (tmux reads a trailing ";" as the
// end of a command).
std::string directoryArg(std::string_view dir);

// A session name as a tmux -s argument, "#" doubled for the same reason.
std::string sessionArg(std::string_view name);

// text cut into pieces of at most max bytes (max of 4 or more), never inside a UTF-8 sequence;
// none for an empty text.
std::vector<std::string_view> typingPieces(std::string_view text, std::size_t max);

inline constexpr std::size_t kNativeReadBuffer = 4096;
// An answer line longer than this is refused rather than gathered without bound.
inline constexpr std::size_t kNativeMaxAnswer = 16u << 20;

// One connection to the daemon (non-blocking socket; waits go through ctx::WaitReadable and
// ctx::WaitWritable). Reads and writes may come from two threads at once.
class nativeConn {
 public:
  explicit nativeConn(int fd) : fd_(fd) {}
  ~nativeConn() { Close(); }
  nativeConn(const nativeConn&) = delete;
  nativeConn& operator=(const nativeConn&) = delete;

  // Sends the object's compact text and a line feed.
  [[nodiscard]] Status write(const ctx::Ctx& c, const jsonx::Object& o);
  // write, then the next answer line as an object.
  [[nodiscard]] Result<jsonx::Object> request(const ctx::Ctx& c, const jsonx::Object& o);
  // The next line, its line feed removed; a stream that ends first fails.
  [[nodiscard]] Result<std::string> readLine(const ctx::Ctx& c);
  // Whatever bytes come next, buffered ones first; 0 at the end of the stream.
  [[nodiscard]] Result<std::size_t> read(const ctx::Ctx& c, char* buf, std::size_t n);
  // Reads and writes wait no longer than this (nullopt: no limit but the context).
  void setDeadline(std::optional<ctx::TimePoint> d) { deadline_ = d; }
  // Ends reading: blocked and later reads see the end of the stream.
  void shutRead();
  void Close();

 private:
  [[nodiscard]] Result<std::size_t> fill(const ctx::Ctx& c);

  int fd_;
  std::optional<ctx::TimePoint> deadline_;
  char buf_[kNativeReadBuffer];
  std::size_t pos_ = 0, len_ = 0;
};

// All of bytes to fd (a socket: sent without SIGPIPE), waiting through c when it is full, until
// the deadline.
[[nodiscard]] Status writeFull(const ctx::Ctx& c, int fd, std::string_view bytes,
                               std::optional<ctx::TimePoint> deadline, bool socket);

struct NativeOptions;

// `connect`: a connection to the project's daemon, set up under mu; with start, a daemon is
// started when none answers and waited for.
[[nodiscard]] Result<std::unique_ptr<nativeConn>> connect(const ctx::Ctx& c, const NativeOptions& o,
                                                          syncx::Mutex& mu, bool start);

// `request` with the answer limit: a daemon that stays silent gives KindTimeout, op "term " and
// the request's cmd, target the project, "the terminal daemon did not answer within 5s".
[[nodiscard]] Result<jsonx::Object> timedRequest(const ctx::Ctx& c, nativeConn& conn,
                                                 const jsonx::Object& req, const std::string& project);

// `object`: an object of key and value pairs in order.
jsonx::Object object(std::initializer_list<std::pair<std::string, jsonx::Value>> pairs);
// `value`: ToNumber of a key's value truncated toward zero; 0 when missing or not a number.
std::int64_t value(const jsonx::Object& o, std::string_view key);

// `csiEnd`: the index of the final byte of the sequence after ESC [ and true; the index of a
// byte that cannot belong to it and false; (-1, false) when the bytes end first.
std::pair<int, bool> csiEnd(std::string_view b);
// `decimal`: the value of ASCII digits up to 1048576 (0 for none); otherwise -1.
int decimal(std::string_view b);
// `isWin32DetachKeyDown`: seq (after ESC [, final byte included) is the win32-input-mode key
// record of Ctrl-] pressed.
bool isWin32DetachKeyDown(std::string_view seq);

// Finds the detach key in console input, as the byte 0x1D or as a win32-input-mode key record;
// an escape sequence split across reads is held back (32 bytes at most) until it completes.
class detachScanner {
 public:
  // (detach, bytes to forward)
  std::pair<bool, std::string> scan(std::string_view in);

 private:
  std::string pending_;
};

// The DEC private modes and their power-on values.
const std::map<int, bool>& defaultModes();

// Watches output for ESC [ ? ... h / l and remembers each mode's last value.
class modeObserver {
 public:
  void observe(std::string_view b);
  // The sequences that put every known mode the output changed back to its power-on value, in
  // ascending mode order.
  std::string resets() const;

 private:
  void push();

  std::map<int, bool> modes_;
  int state_ = 0;
  std::vector<int> params_;
  int param_ = 0;
  bool digits_ = false;
};

}  // namespace brannox::term
