// Text from outside (platform answers, names, file contents, arguments) on every writer of lines
// a person reads or a line log keeps: always one line, never a control sequence.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/courierrun.h"
#include "app/internal.h"
#include "app/test_support.h"
#include "doctor/doctor.h"
#include "menu/menu.h"
#include "strx/strx.h"
#include "testing/fakeplatform.h"

namespace brannox::app {
namespace {

using testkit::FakePlatform;
using testsupport::ReadFile;

// Sets the window title, clears the screen, starts a new line, and hides a CSI (U+009B) and a
// DEL behind them.
const std::string kHostile =
    "A\x1b]0;PWNED\x07\x1b[2J\r\nforged\xc2\x9b"
    "31m\x7fZ";

// A command's context on buffers, and a menu writing to the same buffers.
struct Rig : testsupport::ProjectCommand {
  // Everything written on both streams while f ran.
  std::string Written(const std::function<void(context&)>& f) {
    (void)Run([&](context& c) {
      f(c);
      return 0;
    });
    return out->Text() + err->Text();
  }
  menu::Options MenuOptions() {
    return menu::Options{
        .Runner = nullptr,
        .Prompt = nullptr,
        .Stdout = [o = out](std::string_view t) { (void)o->Write(t); },
        .Stderr = [e = err](std::string_view t) { (void)e->Write(t); },
        .Project = project,
    };
  }
};

// The output of `add` against a platform whose answers carry the text.
std::string addFlow(const std::function<void(FakePlatform&)>& script) {
  FakePlatform platform;
  Rig r;
  r.args.Flags.Host = platform.Origin();
  script(platform);
  (void)r.Run(runAdd);
  return r.out->Text();
}

TEST(OutsideText, EveryWriterOfHumanLinesKeepsItToOneVisibleLine) {
  struct Case {
    const char* name;
    std::function<std::string()> write;  // everything the writer wrote for the hostile text
  } cases[] = {
      {"a line on standard error",
       [] { return Rig().Written([](context& c) { c.logf("agent {}: failed", kHostile); }); }},
      {"an argument echoed in an error",
       [] {
         Rig r;
         r.args.Flags.Dir = kHostile;
         return r.Written([](context& c) { (void)projectDir(c); });
       }},
      {"a line on standard output",
       [] { return Rig().Written([](context& c) { (void)c.printLine("name " + kHostile); }); }},
      {"a pool line on standard output",
       [] { return Rig().Written([](context& c) { sayLine(c, "said " + kHostile); }); }},
      {"the menu's echo of a log line",
       [] {
         Rig r;
         menu::Menu m(r.MenuOptions());
         m.Log("brannox: " + kHostile);
         return r.err->Text();
       }},
      {"the menu's log view and cli.log",
       [] {
         Rig r;
         menu::Menu m(r.MenuOptions());
         m.Log("brannox: " + kHostile);
         return ReadFile(m.LogPath());
       }},
      {"an event's human line",
       [] {
         Rig r;
         menu::Menu m(r.MenuOptions());
         jsonx::Object ev = jsonx::NewObject();
         ev.Set("event", "delivered");
         ev.Set("message_id", 7);
         ev.Set("sender", kHostile);
         m.Event(ev);
         return r.out->Text();
       }},
      {"an event kept in cli.log",
       [] {
         Rig r;
         menu::Menu m(r.MenuOptions());
         jsonx::Object ev = jsonx::NewObject();
         ev.Set("event", "something new");
         ev.Set("sender", kHostile);
         m.Event(ev);
         return ReadFile(m.LogPath());
       }},
      {"a doctor report line",
       [] {
         return doctor::Format(false, {{.Label = "agent " + kHostile, .OK = false, .Detail = kHostile}});
       }},
      {"the device code and its link",
       [] {
         return addFlow([](FakePlatform& p) {
           jsonx::Object data = jsonx::NewObject();
           data.Set("user_code", kHostile);
           data.Set("device_code", "d");
           data.Set("verification_uri_complete", "https://x.test/" + kHostile);
           p.SetDeviceCode(FakePlatform::DeviceCodeAnswer(data));
           p.QueueDeviceToken(FakePlatform::DeviceTokenError(400, "access_denied"));
         });
       }},
      {"a platform's error word",
       [] {
         return addFlow(
             [](FakePlatform& p) { p.QueueDeviceToken(FakePlatform::DeviceTokenError(400, kHostile)); });
       }},
      {"whoami's names in the install lines",
       [] {
         return addFlow([](FakePlatform& p) {
           p.QueueDeviceToken(p.DeviceGrants({testkit::FakeAgent{"beta", "", kHostile, "owner", true}}));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = c.write();
    ASSERT_NE(written.find("PWNED"), std::string::npos) << written;
    for (std::string_view line : strx::Pieces(written, '\n')) {
      if (line.find("PWNED") == std::string_view::npos) continue;
      // The whole text stayed on its line, with a visible mark where the controls were.
      EXPECT_NE(line.find("forged"), std::string_view::npos) << line;
      EXPECT_NE(line.find("Z"), std::string_view::npos) << line;
      // A JSON line shows them as its escapes.
      EXPECT_TRUE(line.find("\uFFFD") != std::string_view::npos ||
                  line.find("\\u009b") != std::string_view::npos)
          << line;
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(written[i]);
      const bool c1 = b == 0xC2 && i + 1 < written.size() &&
                      static_cast<unsigned char>(written[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(written[i + 1]) <= 0x9F;
      EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || c1)
          << "byte " << static_cast<int>(b) << " at " << i << " of " << testing::PrintToString(written);
    }
  }
}

}  // namespace
}  // namespace brannox::app
