#pragma once
// Errors as values: a chain of causes, classified by Kind, matched with Is/As.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace brannox::fault {

// One spelling: fault::KindInvalid (the enum is unscoped so Kind::Invalid does not exist).
enum Kind : std::uint8_t {
  KindNone = 0,
  KindNotFound = 1,
  KindPermissionDenied = 2,
  KindInvalid = 3,
  KindBusy = 4,
  KindUnreachable = 5,
  KindTimeout = 6,
  KindRefused = 7,
  KindRateLimited = 8,
  KindServerError = 9,
  KindProtocolError = 10,
  KindClosed = 11,
  KindCanceled = 12,
  KindMissing = 13,
  KindCrashed = 14,
  KindInternal = 15,
};

// The text of a kind; "unknown fault" outside 1..15.
std::string_view KindText(Kind k);

class Err;

// Every error type derives from ErrorBase. Values are immutable once wrapped in an Err.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  // The next error in the chain, or none.
  virtual Err Unwrap() const;
  // Whether this error, by itself (not its causes), counts as the given kind.
  virtual bool HasKind(Kind) const { return false; }
  // Extra equality beyond identity, for types whose values compare by content.
  virtual bool Matches(const ErrorBase&) const { return false; }
};

// A shared handle to an immutable error; empty means "no error".
class Err {
 public:
  Err() = default;
  Err(std::nullptr_t) {}
  explicit Err(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}
  // Any error record converts by copy, so `return fault::New(...)` works where an Err is wanted.
  template <class T, class = std::enable_if_t<std::is_base_of_v<ErrorBase, std::decay_t<T>>>>
  Err(T&& e) : p_(std::make_shared<std::decay_t<T>>(std::forward<T>(e))) {}
  Err(Kind k);

  explicit operator bool() const { return p_ != nullptr; }
  const ErrorBase* get() const { return p_.get(); }
  const ErrorBase* operator->() const { return p_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return p_; }
  // The error's text; empty for no error.
  std::string Text() const { return p_ ? p_->Text() : std::string(); }
  Err Unwrap() const;

  friend bool operator==(const Err& a, const Err& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain error: just a text, optionally wrapping a cause (like fmt.Errorf with %w).
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text, Err cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

// The classified error record.
struct Error : ErrorBase {
  fault::Kind Kind = fault::KindNone;
  std::string Op;
  std::string Target;
  std::string Message;
  std::string Token;
  std::chrono::nanoseconds RetryAfter{0};
  fault::Err Err;

  std::string Text() const override;
  fault::Err Unwrap() const override { return Err; }
  bool HasKind(fault::Kind k) const override { return Kind == k; }
};

Error New(Kind kind, std::string op, std::string target, std::string message, Err cause = nullptr);

// The fields of an Error by name, for the shapes that leave some empty:
//   return fault::Make({.Kind = fault::KindInvalid, .Message = "..."});
struct Fields {
  fault::Kind Kind = KindNone;
  std::string Op = {};
  std::string Target = {};
  std::string Message = {};
  std::string Token = {};
  std::chrono::nanoseconds RetryAfter{0};
  fault::Err Err = {};
};
Error Make(Fields f);

// Prints "value of an error: <text>" and aborts; Result::value() on an error ends here.
[[noreturn]] void DieOnValueOfError(const Err& err);

// A system call's error number. Its text is the lower-case C library text ("broken pipe").
class Errno : public ErrorBase {
 public:
  explicit Errno(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Text() const override;
  bool Matches(const ErrorBase& other) const override;

 private:
  int code_;
};

// The lower-case text of an errno value, as Go prints it ("no such file or directory").
std::string ErrnoText(int code);

// A failed operation on a path: "<op> <path>: <cause>".
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, Err cause)
      : Op(std::move(op)), Path(std::move(path)), cause_(std::move(cause)) {}
  std::string Op;
  std::string Path;
  std::string Text() const override;
  Err Unwrap() const override { return cause_; }

 private:
  Err cause_;
};

Err FromErrno(int code);
// The end of an input stream, "EOF"; matched by identity with Is.
const Err& EndOfInput();
Err PathErr(std::string op, std::string path, int code);
// For a failed operation on a path anywhere in the chain, the text of its cause alone (for messages
// that already name the path); otherwise, or when it has no cause, err's whole text.
std::string PathCauseText(const Err& err);

// A new plain error with the given text.
Err Plain(std::string text);
// "text: <cause text>", wrapping cause.
Err Wrap(Err cause, std::string_view text);

// Formats like fmt::format; an Err argument prints as its text and the first one becomes the cause.
template <class... Args>
Err Errorf(fmt::format_string<Args...> f, Args&&... args);

// Whether target is in err's chain: by identity, by content (Matches), or by kind when target is a Kind.
bool Is(const Err& err, const Err& target);
bool Is(const Err& err, Kind kind);

// The first error of type T in the chain, or null.
template <class T>
std::shared_ptr<const T> As(const Err& err) {
  for (Err e = err; e; e = e.Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const T>(e.ptr())) return p;
  }
  return nullptr;
}

// The Kind / Token of the first classified Error in the chain.
Kind KindOf(const Err& err);
std::string TokenOf(const Err& err);

}  // namespace brannox::fault

template <>
struct fmt::formatter<brannox::fault::Err> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const brannox::fault::Err& e, Ctx& ctx) const {
    std::string text = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<brannox::fault::Kind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(brannox::fault::Kind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brannox::fault::KindText(k), ctx);
  }
};

namespace brannox::fault {

namespace detail {
template <class T>
void pick_cause(Err& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Err>) {
    if (!out && v) out = v;
  }
}
}  // namespace detail

template <class... Args>
Err Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Err cause;
  (detail::pick_cause(cause, args), ...);
  return Err(std::make_shared<TextError>(fmt::format(f, std::forward<Args>(args)...), cause));
}

}  // namespace brannox::fault
