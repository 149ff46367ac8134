#pragma once
// Within authorize only: the flow and its steps, reached by its own files and tests.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "authorize/authorize.h"
#include "jsonx/jsonx.h"
#include "strx/strx.h"

namespace brannox::authorize {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kRequestTimeout = std::chrono::seconds(15);
inline constexpr std::int64_t kAnswerLimit = 1048576;
inline constexpr Duration kDefaultInterval = std::chrono::seconds(5);
inline constexpr Duration kShortestInterval = std::chrono::seconds(1);
inline constexpr Duration kLongestInterval = std::chrono::seconds(3600);
inline constexpr int kFailuresThatEndPolling = 4;
inline constexpr std::string_view kCodePath = "/api/v1/device/code";
inline constexpr std::string_view kTokenPath = "/api/v1/device/token";
inline constexpr std::string_view kProbePrefix = ".brannox-write-check-";

// The instructions block merged into CLAUDE.md or AGENTS.md, without its markers.
extern const std::string_view kInstructions;

// Whether the opener may be given url: absolute https (http only when allowed), not an option.
bool openable(std::string_view url, bool allow_http);

// The wait between polls: `interval` seconds, 5 s when absent, not a number, 0 or negative, at
// least 1 s and at most 3600 s.
Duration pollInterval(const jsonx::Object& data);

// Ctrl-C, Esc, "q" and "Q".
bool isCancelKey(unsigned char b);

// A grant that passed its checks.
struct Grant {
  std::string username;
  std::string token;
};
// The grant's name and token, or the line that says why nothing is saved.
std::variant<Grant, std::string> checkGrant(const jsonx::Object& grant);

// The grants of an approved answer's data, in order: its non-empty `grants` list (an element
// that is no object is an absent Object), else data itself.
std::vector<jsonx::Object> grantsOf(const jsonx::Object& data);

// The member of the device-code answer's data that is absent, null or empty, in the order they
// are checked; "" when all are there.
std::string_view missingFromCode(const jsonx::Object& data);

enum class Woke { Poll, Cancelled, Ended };

// Waits the interval on clock, or less when a key (keys ends), a signal or the end of c comes first. A key
// or signal already pending when the interval ends wins over the poll. Null keys or signals
// never become ready.
Woke wait(const ctx::Ctx& c, clock::Clock& clock, Duration interval, const ctx::Ctx& keys,
          signals::Queue* signals);

// Creates folder (mode 0700) and proves a file can be made in it. The cleanup removes the
// folders that this call created, deepest first, when they are empty.
[[nodiscard]] Result<std::function<void()>> ensureWritable(const std::string& folder);

// Appends text to an existing file; never creates it.
[[nodiscard]] Status appendText(const std::string& path, std::string_view text);

// The system error's own text of a file-path error, else the error's text.
std::string reason(const Err& err);

// "1 agent", "3 agents".
std::string plural(std::size_t n, std::string_view word);

// One run of the flow over o. Lines go to o.Stdout until one write fails; then every later line
// is dropped and stdoutErr holds the failure.
class flow {
 public:
  explicit flow(const Options& o) : opts(o) {}

  std::vector<std::string> run(const ctx::Ctx& c);

  // Writes frame, the program's own text, with each value (text from outside: the platform's
  // answers, the origin, errors) cleaned into its {} in turn. A frame is a literal, so outside
  // text reaches the screen only as a value.
  template <class... Values>
  void print(fmt::format_string<std::conditional_t<true, std::string, Values>...> frame,
             const Values&... values) {
    write(fmt::format(frame, strx::CleanControls(values)...));
  }
  // "brannox: " + text, one line.
  void out(std::string_view text);

  std::vector<std::string> saveGrants(const jsonx::Object& data);
  std::optional<std::string> saveGrant(const jsonx::Object& grant);
  void afterGrants(const ctx::Ctx& c, const std::vector<std::string>& names);
  void keepOutOfGit();

  // The install completion of one saved agent.
  Err complete(const ctx::Ctx& c, const std::string& username);
  void placeManual(const ctx::Ctx& c, const std::string& tool);

  struct Answer {
    int status = 0;
    jsonx::Object body;  // never absent
  };
  // POST of a compact JSON object to Host + path: the status and the answer as an object (empty
  // when unreadable or not one). An error only when no answer came.
  [[nodiscard]] Result<Answer> post(const ctx::Ctx& c, std::string_view path, const jsonx::Object& obj);
  // GET of Host + path: the status and the body.
  [[nodiscard]] std::tuple<int, std::string, Err> get(const ctx::Ctx& c, std::string_view path, bool json,
                                                      const std::string& token);
  // The classified token of a failed request, or "timed out after 15s" when its deadline ended it.
  std::string reasonFor(const ctx::Ctx& request, const Err& err) const;

  const Options& opts;
  Err stdoutErr;

 private:
  void write(std::string_view text);
};

// The line on Cursor's approval of the brannox server in project.
std::string cursorApprovalLine(const ctx::Ctx& c, const std::string& project, const Options& o);

}  // namespace brannox::authorize
