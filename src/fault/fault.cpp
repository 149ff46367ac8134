/*
 * Builds error values, renders their texts and searches their chains of causes. The factories put
 * a record behind a shared handle, and both Is overloads follow Unwrap from the outermost error
 * until the handle is empty. KindOf, TokenOf and PathCauseText instead use As to find the first
 * record of one type. A classified Error works out its text on request, while Wrap copies the
 * cause's text into the new error when it is built.
 */
#include "fault/fault.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace brannox::fault {

namespace {

// Lets a bare Kind travel as an Err. Each conversion allocates a new object, so two handles of one
// kind differ by identity, and Is compares them through HasKind instead.
class KindError : public ErrorBase {
 public:
  explicit KindError(Kind k) : k_(k) {}
  std::string Text() const override { return std::string(KindText(k_)); }
  bool HasKind(Kind k) const override { return k == k_; }
  Kind kind() const { return k_; }

 private:
  Kind k_;
};

}  // namespace

std::string_view KindText(Kind k) {
  switch (k) {
    case KindNotFound:
      return "not found";
    case KindPermissionDenied:
      return "permission denied";
    case KindInvalid:
      return "invalid";
    case KindBusy:
      return "busy";
    case KindUnreachable:
      return "unreachable";
    case KindTimeout:
      return "timeout";
    case KindRefused:
      return "refused";
    case KindRateLimited:
      return "rate limited";
    case KindServerError:
      return "server error";
    case KindProtocolError:
      return "protocol error";
    case KindClosed:
      return "closed";
    case KindCanceled:
      return "canceled";
    case KindMissing:
      return "missing";
    case KindCrashed:
      return "crashed";
    case KindInternal:
      return "internal error";
    // Reached by KindNone and by values cast from outside the enum, such as 16.
    default:
      return "unknown fault";
  }
}

// Defined here because Err is still an incomplete type where the header declares ErrorBase.
Err ErrorBase::Unwrap() const {
  return nullptr;
}

Err::Err(Kind k) : p_(std::make_shared<KindError>(k)) {}

// An empty handle unwraps to another empty one, so a chain walk needs no null check of its own.
Err Err::Unwrap() const {
  return p_ ? p_->Unwrap() : Err();
}

// The message wins, then the cause, then the kind: KindTimeout with no message and cause "y" reads
// "y", and without the cause "timeout". Op and Target do not appear in the text.
std::string Error::Text() const {
  if (!Message.empty()) return Message;
  if (Err) return Err.Text();
  return std::string(KindText(Kind));
}

Error New(Kind kind, std::string op, std::string target, std::string message, Err cause) {
  Error e;
  e.Kind = kind;
  e.Op = std::move(op);
  e.Target = std::move(target);
  e.Message = std::move(message);
  e.Err = std::move(cause);
  return e;
}

Error Make(Fields f) {
  Error e;
  e.Kind = f.Kind;
  e.Op = std::move(f.Op);
  e.Target = std::move(f.Target);
  e.Message = std::move(f.Message);
  e.Token = std::move(f.Token);
  e.RetryAfter = f.RetryAfter;
  e.Err = std::move(f.Err);
  return e;
}

void DieOnValueOfError(const Err& err) {
  std::string line = "value of an error: " + (err ? err.Text() : std::string("no value and no error")) + "\n";
  // One write, no allocation-heavy logging: the process is about to abort.
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  std::abort();
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string out(text ? text : "unknown error");
  // Lowers a leading capital unless the second character is one too, so "Broken pipe" becomes
  // "broken pipe" but a text opening with an acronym is kept.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string Errno::Text() const {
  return ErrnoText(code_);
}

// Compares codes, so separately made handles for ENOENT match each other in Is.
bool Errno::Matches(const ErrorBase& other) const {
  auto* o = dynamic_cast<const Errno*>(&other);
  return o && o->code_ == code_;
}

std::string PathError::Text() const {
  return Op + " " + Path + ": " + cause_.Text();
}

Err FromErrno(int code) {
  return Err(std::make_shared<Errno>(code));
}

// One shared instance, because text errors match by identity only: another Plain("EOF") would not
// match it.
const Err& EndOfInput() {
  static const Err e(std::make_shared<TextError>("EOF"));
  return e;
}

Err PathErr(std::string op, std::string path, int code) {
  return Err(std::make_shared<PathError>(std::move(op), std::move(path), FromErrno(code)));
}

std::string PathCauseText(const Err& err) {
  if (auto path_err = As<PathError>(err)) {
    if (Err cause = path_err->Unwrap()) return cause.Text();
  }
  return err.Text();
}

Err Plain(std::string text) {
  return Err(std::make_shared<TextError>(std::move(text)));
}

Err Wrap(Err cause, std::string_view text) {
  std::string t(text);
  t += ": ";
  // Must come before the move below, which empties cause.
  t += cause.Text();
  return Err(std::make_shared<TextError>(std::move(t), std::move(cause)));
}

bool Is(const Err& err, const Err& target) {
  // No target matches only no error.
  if (!target) return !err;
  auto* kind_target = dynamic_cast<const KindError*>(target.get());
  for (Err e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    if (kind_target && e->HasKind(kind_target->kind())) return true;
    if (e->Matches(*target.get())) return true;
  }
  return false;
}

bool Is(const Err& err, Kind kind) {
  for (Err e = err; e; e = e.Unwrap()) {
    if (e->HasKind(kind)) return true;
  }
  return false;
}

// Looks only for Error records, so a bare Err(KindTimeout) gives KindNone although Is finds its
// kind.
Kind KindOf(const Err& err) {
  if (auto e = As<Error>(err)) return e->Kind;
  return KindNone;
}

// Stops at the first record even when its token is empty; a deeper token is not used.
std::string TokenOf(const Err& err) {
  if (auto e = As<Error>(err)) return e->Token;
  return {};
}

}  // namespace brannox::fault
