/*
 * Pins down the texts, chain searches and Result macros of the fault library. Most cases build a
 * small chain with the factories, then check what its outer handle reports. The helpers half,
 * quarter and check exist to pass an error up through the macros, and the death tests cover
 * reading a value that is not there.
 */
#include "fault/fault.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "fault/result.h"

namespace brannox::fault {
namespace {

TEST(Fault, ErrorText) {
  struct Case {
    std::string message;
    Err cause;
    Kind kind;
    std::string want;
  };
  // The rows step down the fallback order: message, cause, kind, then kinds that have no text.
  const Case cases[] = {
      {"x", Plain("y"), KindTimeout, "x"},
      {"", Plain("y"), KindTimeout, "y"},
      {"", nullptr, KindTimeout, "timeout"},
      {"", nullptr, KindNone, "unknown fault"},
      {"", nullptr, static_cast<Kind>(16), "unknown fault"},
      {"", nullptr, KindInternal, "internal error"},
  };
  for (const auto& c : cases) {
    Error e = New(c.kind, "op", "target", c.message, c.cause);
    // Set on every row to show that a token never leaks into the text.
    e.Token = "HTTP 401";
    EXPECT_EQ(Err(e).Text(), c.want) << c.message;
  }
}

TEST(Fault, KindTexts) {
  // Indexed by the numeric kind, so the order must follow the enum. The first and last entries are
  // the values just outside 1 to 15.
  const char* want[] = {"unknown fault",  "not found",    "permission denied", "invalid",      "busy",
                        "unreachable",    "timeout",      "refused",           "rate limited", "server error",
                        "protocol error", "closed",       "canceled",          "missing",      "crashed",
                        "internal error", "unknown fault"};
  for (int k = 0; k <= 16; ++k) EXPECT_EQ(KindText(static_cast<Kind>(k)), want[k]) << k;
}

TEST(Fault, KindAndTokenThroughTwoWraps) {
  Error inner = New(KindRefused, "POST tools/call", "https://x", "", Plain("401"));
  inner.Token = "HTTP 401";
  // The empty message makes the inner record read as its cause, "401", and each Wrap puts its own
  // prefix in front.
  Err wrapped = Wrap(Wrap(inner, "whoami"), "start");
  EXPECT_EQ(KindOf(wrapped), KindRefused);
  EXPECT_EQ(TokenOf(wrapped), "HTTP 401");
  EXPECT_EQ(wrapped.Text(), "start: whoami: 401");
  EXPECT_TRUE(Is(wrapped, KindRefused));
  EXPECT_FALSE(Is(wrapped, KindTimeout));

  Err plain = Plain("boom");
  EXPECT_EQ(KindOf(plain), KindNone);
  EXPECT_EQ(TokenOf(plain), "");
  // nullptr converts to an empty Err, which has no record to classify.
  EXPECT_EQ(KindOf(nullptr), KindNone);
}

TEST(Fault, FirstClassifiedErrorWins) {
  Error inner = Make({.Kind = KindTimeout, .Message = "inner"});
  inner.Token = "ETIMEDOUT";
  Error outer = Make({.Kind = KindUnreachable, .Message = "outer", .Err = inner});
  EXPECT_EQ(KindOf(outer), KindUnreachable);
  // The outer record has no token, and the search does not go on to the inner ETIMEDOUT.
  EXPECT_EQ(TokenOf(outer), "");
  // The record answers for itself only; Is walks the chain.
  EXPECT_TRUE(Is(outer, KindTimeout));
}

TEST(Fault, IsByIdentityAndContent) {
  Err sentinel = Plain("sentinel");
  // Same text as the sentinel but a separate object, so it must not match.
  Err other = Plain("sentinel");
  EXPECT_TRUE(Is(Errorf("wrapped: {}", sentinel), sentinel));
  EXPECT_FALSE(Is(Errorf("wrapped: {}", sentinel), other));
  // FromErrno makes a new object on each call; this match rests on equal codes beneath the
  // PathError.
  EXPECT_TRUE(Is(PathErr("open", "/x", ENOENT), FromErrno(ENOENT)));
  EXPECT_FALSE(Is(PathErr("open", "/x", ENOENT), FromErrno(EACCES)));
  // An errno claims no kind of its own, so EPIPE does not count as a timeout or any other Kind.
  EXPECT_TRUE(Is(Wrap(FromErrno(EPIPE), "write"), Err(KindTimeout)) == false);
}

TEST(Fault, ErrorfWrapsTheFirstErrArgument) {
  Err cause = Plain("disk full");
  // The plain "state" argument is passed over when the cause is picked.
  Err e = Errorf("could not save {}: {}", "state", cause);
  EXPECT_EQ(e.Text(), "could not save state: disk full");
  EXPECT_EQ(e.Unwrap(), cause);
}

TEST(Fault, ErrnoTexts) {
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(PathErr("open", "/nope", ENOENT).Text(), "open /nope: no such file or directory");
  auto p = As<PathError>(Wrap(PathErr("open", "/nope", ENOENT), "load"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Path, "/nope");
  // The Errno is reached through PathError's Unwrap, one step below the outer error.
  auto n = As<Errno>(PathErr("open", "/nope", EACCES));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Code(), EACCES);
}

TEST(Fault, PathCauseText) {
  struct {
    const char* name;
    Err err;
    std::string want;
  } cases[] = {
      {"path error", PathErr("open", "/x", ENOENT), "no such file or directory"},
      {"wrapped", Wrap(PathErr("open", "/x", EACCES), "load"), "permission denied"},
      {"without a cause", Err(std::make_shared<PathError>("open", "/x", nullptr)), "open /x: "},
      {"no path error", Plain("the platform said no"), "the platform said no"},
      {"none", Err(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathCauseText(c.err), c.want) << c.name;
}

// Returns an Err or a plain int from the same function; both convert to Result<int>.
Result<int> half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

// Two assignments in one scope also check that the macro's hidden variables get distinct names.
Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

// Drops the number and passes on only the error of quarter.
Status check(int v) {
  RETURN_IF_ERROR(quarter(v));
  return {};
}

TEST(Fault, ResultMacros) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and the second half fails on 3, so its text names 3 rather than 6.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "3 is odd");
  EXPECT_TRUE(check(4).ok());
  // 2 halves to 1, which is odd, so the error crosses two functions unchanged.
  EXPECT_EQ(check(2).error().Text(), "1 is odd");
  Result<std::string> s = Make({.Kind = KindBusy});
  EXPECT_EQ(s.error().Text(), "busy");
}

TEST(FaultDeathTest, ValueOfAnErrorAbortsWithItsText) {
  Result<int> r = Make({.Kind = KindRefused, .Message = "token refused"});
  // The death test runs the statement in a child process and matches its stderr against the text.
  EXPECT_DEATH((void)r.value(), "value of an error: token refused");
  const Result<std::string> c = Make({.Kind = KindBusy});
  // Goes through the const arrow operator, which has its own checked overload.
  EXPECT_DEATH((void)c->size(), "value of an error: busy");
}

TEST(Fault, MakeNamesOnlyTheFieldsItSets) {
  Error e = Make(
      {.Kind = KindRateLimited, .Op = "POST", .Token = "HTTP 429", .RetryAfter = std::chrono::seconds(3)});
  // Op and Token are set, yet with no message or cause only the kind is printed.
  EXPECT_EQ(e.Text(), "rate limited");
  EXPECT_EQ(e.Op, "POST");
  EXPECT_EQ(e.Target, "");
  EXPECT_EQ(e.Token, "HTTP 429");
  EXPECT_EQ(e.RetryAfter, std::chrono::seconds(3));
}

}  // namespace
}  // namespace brannox::fault
