// The native attach client: a person's console joined to a daemon session, with the detach key
// found in the input and the program's DEC private modes put back afterwards.

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "ctx/wait.h"
#include "syncx/mutex.h"
#include "term/internal.h"
#include "term/native.h"
#include "tty/tty.h"

namespace brannox::term {

using namespace std::chrono_literals;

namespace {

// Counted from the ESC: an unfinished sequence of up to 32 bytes waits for the next read, a longer
// one is forwarded.
constexpr std::size_t kMaxPending = 32;
// Bounds how long the input loop can miss done, since setting that flag does not wake a wait on
// the input.
constexpr auto kInputWait = 200ms;
// A console that takes no output for this long does not get the resets either.
constexpr auto kResetWait = 5s;

// EVP_EncodeBlock writes 4 characters for each 3 bytes begun, then a NUL. For 4 bytes the buffer
// is 9 long, n is 8, and the resize cuts the NUL off.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// What the output task and the input loop share.
struct attachState {
  syncx::Mutex mu;
  // Fed by the output task, read once by Attach after that task has finished.
  modeObserver observer GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;
  syncx::CondVar cv;
  std::atomic<bool> done{false};
};

}  // namespace

// Takes the bytes after ESC [ and gives the index of the final byte with true, the index of a byte
// that cannot belong there with false, or -1 when the input ends first.
std::pair<int, bool> csiEnd(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c >= 0x40 && c <= 0x7E) return {static_cast<int>(i), true};
    if (c < 0x20 || c > 0x3F) return {static_cast<int>(i), false};
  }
  return {-1, false};
}

// An empty field gives 0; a non-digit or a value above 1048576 gives -1. Checking after each digit
// keeps v far below the int limit.
int decimal(std::string_view b) {
  int v = 0;
  for (char ch : b) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
    if (v > 1048576) return -1;
  }
  return v;
}

// Expects the text after ESC [ with its final byte. The third field must be 29, the code of Ctrl-]
// (0x1D), and the fourth 1 for key down, so 221;27;29;1;8;1_ matches and the same record with 0
// does not.
bool isWin32DetachKeyDown(std::string_view seq) {
  if (seq.empty() || seq.back() != '_') return false;
  seq.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (;;) {
    auto semi = seq.find(';');
    fields.push_back(seq.substr(0, semi));
    if (semi == std::string_view::npos) break;
    seq.remove_prefix(semi + 1);
  }
  return fields.size() >= 4 && decimal(fields[2]) == 29 && decimal(fields[3]) == 1;
}

// Puts the bytes held from the last read in front, so a split sequence is judged whole. On a
// detach the returned text is empty and whatever came before the key in this data is dropped.
std::pair<bool, std::string> detachScanner::scan(std::string_view in) {
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(in);
  std::size_t i = 0;
  while (i < data.size()) {
    char b = data[i];
    if (b == 0x1D) return {true, std::string()};
    if (b == 0x1B && i + 1 < data.size() && data[i + 1] == '[') {
      std::string_view rest = std::string_view(data).substr(i + 2);
      auto [j, found] = csiEnd(rest);
      if (found) {
        if (isWin32DetachKeyDown(rest.substr(0, static_cast<std::size_t>(j) + 1)))
          return {true, std::string()};
        // j counts from after ESC [, so the step covers those two bytes, the j before the final
        // byte and the final byte itself.
        i += 2 + static_cast<std::size_t>(j) + 1;
        continue;
      }
      if (j >= 0) {
        // The walk resumes at the byte that broke the sequence, so a Ctrl-] there still counts.
        i += 2 + static_cast<std::size_t>(j);
        continue;
      }
      // What precedes the ESC goes out now and the rest is held: x ESC [ forwards x and keeps two
      // bytes.
      if (data.size() - i <= kMaxPending) {
        pending_ = data.substr(i);
        data.resize(i);
        return {false, std::move(data)};
      }
    }
    ++i;
  }
  return {false, std::move(data)};
}

// The values the resets return to; a mode missing here is left as the program set it.
const std::map<int, bool>& defaultModes() {
  static const std::map<int, bool> modes = {
      {1, false},    {7, true},     {25, true},    {47, false},   {1000, false}, {1002, false},
      {1003, false}, {1004, false}, {1005, false}, {1006, false}, {1015, false}, {1016, false},
      {1047, false}, {1049, false}, {2004, false}, {2026, false}, {2031, false}, {9001, false},
  };
  return modes;
}

// digits_ tells an empty parameter from a written 0, and parameters after the sixteenth are
// dropped.
void modeObserver::push() {
  if (digits_ && params_.size() < 16) params_.push_back(param_);
  param_ = 0;
  digits_ = false;
}

// state_ outlives the call, so a sequence may be split anywhere: 1 follows ESC, 2 follows ESC [, 3
// is inside ESC [ ?, and 0 is anything else. An ESC restarts it from any state.
void modeObserver::observe(std::string_view b) {
  for (char ch : b) {
    if (ch == 0x1B) {
      state_ = 1;
    } else if (state_ == 1 && ch == '[') {
      state_ = 2;
    } else if (state_ == 2 && ch == '?') {
      state_ = 3;
      params_.clear();
      param_ = 0;
      digits_ = false;
    } else if (state_ == 3) {
      if (ch >= '0' && ch <= '9') {
        // Stops growing at seven digits, which keeps the number within int.
        if (param_ < 1000000) param_ = param_ * 10 + (ch - '0');
        digits_ = true;
      } else if (ch == ';') {
        push();
      } else if (ch == 'h' || ch == 'l') {
        // The last parameter has no semicolon after it, so it is pushed here before the modes are
        // applied.
        push();
        for (int m : params_) modes_[m] = (ch == 'h');
        state_ = 0;
      } else {
        state_ = 0;
      }
    } else {
      state_ = 0;
    }
  }
}

std::string modeObserver::resets() const {
  const auto& defaults = defaultModes();
  std::string out;
  for (const auto& [mode, on] : modes_) {
    auto d = defaults.find(mode);
    if (d == defaults.end() || d->second == on) continue;
    out += fmt::format("\x1b[?{}{}", mode, d->second ? 'h' : 'l');
  }
  return out;
}

std::pair<int, int> ConsoleSize() {
  return tty::Size(STDOUT_FILENO);
}

// Once the output task has started, every way out of the input loop leads through the same ending
// and returns success.
Status Native::Attach(const ctx::Ctx& c, const std::string& name, int input, int output,
                      const SizeFunc& size) {
  ctx::Ctx cc = c ? c : ctx::Background();
  if (!options_->Group) {
    return fault::Make({.Kind = fault::KindInvalid,
                        .Op = "term attach",
                        .Target = name,
                        .Message = "attaching needs a task group"});
  }
  ASSIGN_OR_RETURN(std::unique_ptr<nativeConn> conn, connect(cc, *options_, shared_->mu, false));
  ASSIGN_OR_RETURN(jsonx::Object answer,
                   timedRequest(cc, *conn, object({{"cmd", "attach"}, {"name", name}}), options_->Project));
  if (!answer.Truthy("ok")) {
    return fault::Make({.Kind = fault::KindNotFound,
                        .Op = "term attach",
                        .Target = name,
                        .Message = answer.String("error")});
  }
  if (size) {
    auto [cols, rows] = size();
    if (cols > 0 && rows > 0) {
      (void)conn->write(cc, object({{"resize", object({{"cols", cols}, {"rows", rows}})}}));
    }
  }

  // Shared with the task, which still has to release the mutex after Attach has been told it
  // finished.
  auto st = std::make_shared<attachState>();
  auto [out_ctx, stop_output] = ctx::WithCancel(options_->Group->Context());
  nativeConn* stream = conn.get();  // outlives the task: it is joined before conn is closed
  Status started =
      options_->Group->Go("terminal attach", [st, stream, output, oc = out_ctx](const ctx::Ctx&) -> Err {
        char buf[8192];
        for (;;) {
          auto n = stream->read(oc, buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          std::string_view chunk(buf, *n);
          {
            syncx::Lock l(st->mu);
            // Observed before it is written, so a mode that reaches the console in a partly failed
            // write is still reset.
            st->observer.observe(chunk);
          }
          if (!writeFull(oc, output, chunk, std::nullopt, false).ok()) break;
        }
        st->done.store(true);
        syncx::Lock l(st->mu);
        st->finished = true;
        st->cv.NotifyAll();
        return nullptr;
      });
  // No task will set finished, so this must return before the wait at the end.
  if (!started.ok()) {
    stop_output();
    return started.error();
  }

  detachScanner scanner;
  char buf[kNativeReadBuffer];
  for (;;) {
    if (cc->Done() || st->done.load()) break;
    auto ready = ctx::WaitReadable(cc, input, ctx::Steady::now() + kInputWait);
    if (!ready.ok()) break;
    if (!*ready) continue;
    ssize_t n = ::read(input, buf, sizeof buf);
    // These errors only mean nothing was read yet; end of input or another error ends the attach.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    auto [detach, bytes] = scanner.scan(std::string_view(buf, static_cast<std::size_t>(n)));
    if (detach) {
      (void)conn->write(cc, object({{"detach", true}}));
      break;
    }
    if (!bytes.empty() && !conn->write(cc, object({{"in", base64(bytes)}})).ok()) break;
  }

  // Output stops before the resets go out, so no late output switches a mode back on.
  conn->shutRead();
  stop_output();
  std::string resets;
  {
    // The task uses conn through a plain pointer and may still feed the observer, so both must
    // wait for it.
    syncx::Lock l(st->mu);
    while (!st->finished) st->cv.Wait(l);
    resets = st->observer.resets();
  }
  // The caller's context may be what ended the attach, so the resets go out under a fresh one with
  // its own deadline.
  if (!resets.empty())
    (void)writeFull(ctx::Background(), output, resets, ctx::Steady::now() + kResetWait, false);
  conn->Close();
  return {};
}

}  // namespace brannox::term
