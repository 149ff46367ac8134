/*
 * Checks the banner in two halves: renderBanner's text against golden files and for trailing
 * blanks, and bannerFor's choice through a table of made-up environments. No real console is
 * needed, since the console checks are lambdas with fixed answers.
 */
#include "app/banner.h"

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"

namespace brannox::app {
namespace {

using testsupport::Golden;

TEST(Banner, RendersTheFourForms) {
  struct {
    bool colour;
    bool large;
    const char* golden;
  } cases[] = {
      {true, true, "banner_large_colour.golden"},
      {false, true, "banner_large_plain.golden"},
      {true, false, "banner_small_colour.golden"},
      {false, false, "banner_small_plain.golden"},
  };
  for (const auto& c : cases) {
    std::string want = Golden(c.golden);
    // An empty golden text ends the test here, before it can be compared with anything.
    ASSERT_FALSE(want.empty()) << c.golden;
    EXPECT_EQ(renderBanner(c.colour, c.large), want) << c.golden;
  }
}

TEST(Banner, PlainLargeLinesHaveNoTrailingBlanks) {
  std::string text = renderBanner(false, true);
  std::size_t start = 0;
  // Each round takes the text between start and the next newline. renderBanner ends its text with
  // newlines, so no last piece is left unchecked. Empty lines pass first, because back() must not
  // be called on an empty string.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
  }
}

TEST(BannerFor, ConsoleColourAndSize) {
  auto yes = [](int) { return true; };
  auto no = [](int) { return false; };
  struct {
    const char* name;
    // A nullptr here makes an empty std::function, which bannerFor tests for before calling:
    // without is_tty nothing is shown, and without console_vt Windows gets the small plain form.
    std::function<bool(int)> is_tty;
    std::string goos;
    std::function<bool(int)> console_vt;
    bool no_color;
    bool color_disabled;
    bool locator_err;
    Banner want;
  } cases[] = {
      {"no IsTTY", nullptr, "linux", nullptr, false, false, false, {false, false, false}},
      {"not a console", no, "linux", nullptr, false, false, false, {false, false, false}},
      {"console", yes, "linux", nullptr, false, false, false, {true, true, true}},
      {"--no-color", yes, "linux", nullptr, true, false, false, {true, false, true}},
      {"setting color false", yes, "darwin", nullptr, false, true, false, {true, false, true}},
      // Without a machine folder there is no setting to read.
      {"setting unreadable", yes, "linux", nullptr, false, true, true, {true, true, true}},
      {"windows, VT unknown", yes, "windows", nullptr, false, false, false, {true, false, false}},
      {"windows, VT on", yes, "windows", yes, false, false, false, {true, true, true}},
      {"windows, VT on, --no-color", yes, "windows", yes, true, false, false, {true, false, true}},
      {"windows, VT refused", yes, "windows", no, false, false, false, {true, false, false}},
  };
  for (const auto& c : cases) {
    Env env;
    // The descriptor is just passed on to the lambdas, which ignore it, so the result does not
    // depend on where the test's own output goes.
    env.Stdout = std::make_shared<FdWriter>(1, "/dev/stdout");
    env.IsTTY = c.is_tty;
    env.GOOS = c.goos;
    env.ConsoleVT = c.console_vt;
    bool disabled = c.color_disabled;
    env.services.ColorDisabled = [disabled] { return disabled; };
    // With this error set, bannerFor does not ask ColorDisabled at all, so the "setting
    // unreadable" case keeps its colour although the setting would say no.
    if (c.locator_err) env.LocatorErr = fault::Plain("cannot find your home directory — set HOME");
    Args args;
    args.Flags.NoColor = c.no_color;
    Banner got = bannerFor(env, args);
    EXPECT_EQ(got.show, c.want.show) << c.name;
    EXPECT_EQ(got.colour, c.want.colour) << c.name;
    EXPECT_EQ(got.large, c.want.large) << c.name;
  }
}

}  // namespace
}  // namespace brannox::app
