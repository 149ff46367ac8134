// A local agent's wake run in place: its error logged, the group's context passed, an escaped
// exception failing the group under the wake's name.
#include <gtest/gtest.h>

#include <stdexcept>

#include "leader/internal.h"

namespace brannox::leader {
namespace {

// Tells two kinds of failure apart: a returned error is logged and leaves the group healthy, while
// an exception is not logged and becomes the group's own error.
TEST(RunWake, ErrorsAreLoggedAndPanicsFailTheGroup) {
  struct Case {
    const char* name;
    hub::WakeFunc fn;
    std::vector<std::string> logged;
    const char* failure;  // the group's PanicError name, or null for none
  };
  Case cases[] = {
      {"a wake that goes well",
       [](const ctx::Ctx&, const std::string&) -> Err { return nullptr; },
       {},
       nullptr},
      {"a wake that fails",
       [](const ctx::Ctx&, const std::string&) -> Err { return fault::Plain("boom"); },
       {"alice: wake handler failed: boom"},
       nullptr},
      {"a wake that throws",
       [](const ctx::Ctx&, const std::string&) -> Err { throw std::runtime_error("boom"); },
       {},
       "wake alice"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new group for each case, since a failed one would carry its error into the next.
    auto [group, ok] = run::Group::New(ctx::Background());
    std::vector<std::string> logged;
    // The list needs no lock because the wake and its log call run on this thread, before runWake
    // returns.
    runWake(
        group, [&](const std::string& l) { logged.push_back(l); }, tc.fn, "alice");
    EXPECT_EQ(logged, tc.logged);
    Err err = group->Wait();
    if (!tc.failure) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    auto panic = fault::As<run::PanicError>(err);
    ASSERT_TRUE(panic) << err.Text();
    EXPECT_EQ(panic->Name, tc.failure);
    EXPECT_EQ(panic->Value, "boom");
  }
}

TEST(RunWake, AnEndedGroupStillRunsTheWakeUnderItsEndedContext) {
  auto [group, ok] = run::Group::New(ctx::Background());
  // Stopped before the wake, so the context it receives must already be done.
  group->Stop();
  bool saw_done = false;
  // The null log function is fine here because this wake returns no error to report.
  runWake(
      group, nullptr,
      [&](const ctx::Ctx& c, const std::string&) -> Err {
        saw_done = c->Done();
        return nullptr;
      },
      "late");
  (void)group->Wait();
  EXPECT_TRUE(saw_done);
}

}  // namespace
}  // namespace brannox::leader
