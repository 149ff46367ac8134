/*
 * Exercises path normalising, timestamp parsing, signature checking, the drain gate and the listen
 * error text by direct calls, with no server or socket. The first three are tables of input and
 * wanted result, and a failure prints the input or the case's name. Signatures come from the test
 * helper, which builds the MAC apart from the code under test, and the current time is a fixed
 * argument, so the edges of the window are exact. The gate tests depend on the order of their
 * calls.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wake/internal.h"
#include "wake/test_sign.h"

namespace brannox::wake {
namespace {

// Covers dot segments in plain and percent spelling, backslashes, absolute forms, queries and
// fragments. The rows that keep a trailing slash, a double slash or "%69" matter as much: routes
// are matched on the result, so those must not turn into "/wake/alice".
TEST(Pathname, NormalisesAsURLsDo) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/wake/alice", "/wake/alice"},
      {"/wake/./alice", "/wake/alice"},
      {"/x/../wake/alice", "/wake/alice"},
      {"\\wake\\alice", "/wake/alice"},
      {"/wake/alice?x=1", "/wake/alice"},
      {"/wake/alice#frag", "/wake/alice"},
      {"/wake/%2E/alice", "/wake/alice"},
      {"/wake/%2e%2E/wake/alice", "/wake/alice"},
      {"/wake/bob/.%2e/alice", "/wake/alice"},
      {"http://127.0.0.1:8787/wake/alice", "/wake/alice"},
      {"http://host\\wake\\alice", "/wake/alice"},
      {"http://host", "/"},
      {"http://host?/wake/alice", "/"},
      {"/wake/alice/", "/wake/alice/"},
      {"//wake/alice", "//wake/alice"},
      {"/wake/al%69ce", "/wake/al%69ce"},
      {"/wake/alice/.", "/wake/alice/"},
      {"/wake/alice/..", "/wake/"},
      {"/../../wake/alice", "/wake/alice"},
      {"/..", "/"},
      {"", "/"},
      {"wake/alice", "/wake/alice"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pathname(c.target), c.want) << c.target;
}

// The wanted values are optionals, so "0x10", which reads as 0, stays distinct from "abc", which
// reads as nothing.
TEST(ParseInt, ReadsLikeECMAScript) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"1767225600", 1767225600},
      {"  \t1767225600", 1767225600},
      {"\xC2\xA0"
       "42",
       42},  // no-break space is white space
      {"+42", 42},
      {"-42", -42},
      {"00042", 42},
      {"42abc", 42},
      {"42.9", 42},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"0x10", 0},
      {std::string(400, '9'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
}

TEST(VerifySignature, ChecksPrefixWindowAndMAC) {
  // Fixed rather than read from a clock, so that 300 s passes and 301 s fails on every run.
  const std::int64_t now = 1767225600;
  const std::string body = R"({"event":"message.sent"})";
  const std::string secret = "s3cret";
  // Signs the plain decimal number, the form the verifier rebuilds; that is why the padded
  // timestamp passes with sig(now) while a signature over the padded text fails.
  auto sig = [&](std::int64_t ts) { return testsign::Signature(secret, fmt::format("{}", ts), body); };
  std::string upper = sig(now);
  // Starts at 7, just past "sha256=", so only the hex digits change and the prefix check still
  // passes.
  for (std::size_t i = 7; i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* name;
    std::string timestamp;
    std::string signature;
    std::string body;
    std::string secret;
    bool want;
  } cases[] = {
      {"now", fmt::format("{}", now), sig(now), body, secret, true},
      {"300 s old", fmt::format("{}", now - 300), sig(now - 300), body, secret, true},
      {"300 s ahead", fmt::format("{}", now + 300), sig(now + 300), body, secret, true},
      {"301 s old", fmt::format("{}", now - 301), sig(now - 301), body, secret, false},
      {"301 s ahead", fmt::format("{}", now + 301), sig(now + 301), body, secret, false},
      {"padded and signed, signed over the plain number", fmt::format("  +000{}xyz", now), sig(now), body,
       secret, true},
      {"signed over the text as sent", fmt::format("+0{}", now),
       testsign::Signature(secret, fmt::format("+0{}", now), body), body, secret, false},
      {"upper-case hex", fmt::format("{}", now), upper, body, secret, false},
      {"missing prefix", fmt::format("{}", now), sig(now).substr(7), body, secret, false},
      {"prefix only", fmt::format("{}", now), "sha256=", body, secret, false},
      {"another body", fmt::format("{}", now), sig(now), body + " ", secret, false},
      {"another secret", fmt::format("{}", now), sig(now), body, "other", false},
      {"no timestamp", "", sig(now), body, secret, false},
      {"negative timestamp", fmt::format("-{}", now), sig(now), body, secret, false},
      {"trailing bytes on the signature", fmt::format("{}", now), sig(now) + "0", body, secret, false},
      {"empty secret", fmt::format("{}", now), testsign::Signature("", fmt::format("{}", now), body), body,
       "", true},
  };
  for (const Case& c : cases) {
    // The signature was made before this call, so a row can alter body, secret or timestamp alone
    // and show that each one is covered.
    EXPECT_EQ(VerifySignature(c.body, c.timestamp, c.signature, c.secret, now), c.want) << c.name;
  }
}

// The first Enter starts a drain. The three wakes during it leave a single pending mark, so the
// first Done asks for one more pass and the second ends the drain.
TEST(Gate, FoldsWakesIntoOneMorePass) {
  Gate g;
  EXPECT_TRUE(g.Enter());
  for (int i = 0; i < 3; i++) EXPECT_FALSE(g.Enter());
  EXPECT_FALSE(g.Done());
  EXPECT_TRUE(g.Done());
  // True again only because the last Done left the gate idle with nothing pending.
  EXPECT_TRUE(g.Enter());  // idle again
  EXPECT_TRUE(g.Done());
}

// Release ends the drain but keeps the mark left by the second Enter. The next Enter therefore
// starts a drain, its first Done asks for another pass, and only the second Done ends it.
TEST(Gate, ReleaseKeepsAPendingWake) {
  Gate g;
  EXPECT_TRUE(g.Enter());
  EXPECT_FALSE(g.Enter());
  g.Release();
  EXPECT_TRUE(g.Enter());
  EXPECT_FALSE(g.Done());
  EXPECT_TRUE(g.Done());
}

TEST(ListenError, NamesTheErrno) {
  EXPECT_EQ(listenError(EADDRINUSE, "127.0.0.1:8787").Text(),
            "listen EADDRINUSE: address already in use 127.0.0.1:8787");
  EXPECT_EQ(listenError(EACCES, "0.0.0.0:80").Text(), "listen EACCES: permission denied 0.0.0.0:80");
  EXPECT_EQ(listenError(EADDRNOTAVAIL, "10.9.9.9:8787").Text(),
            "listen EADDRNOTAVAIL: address not available 10.9.9.9:8787");
  // For this errno only the address is looked for, not the wording around it.
  EXPECT_NE(listenError(EINVAL, "::1:8787").Text().find("::1:8787"), std::string::npos);
}

}  // namespace
}  // namespace brannox::wake
