// libFuzzer target for the outside text the menu shows: delivery events and the rows built from
// the pool's agents. The first byte sets how many log lines the ring keeps (1 to 8); the rest is a
// JSON object taken as an event, whose members also become one row each.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonx/jsonx.h"
#include "menu/internal.h"
#include "menu/menu.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;

using testkit::Require;

class rowsRunner : public menu::Runner {
 public:
  std::pair<menu::Row, bool> AddAgent(const ctx::Ctx&) override { return {{}, false}; }
  std::pair<int, Err> Attach(const ctx::Ctx&, const std::string&) override { return {0, {}}; }
  void CloseTerminals(const ctx::Ctx&, const menu::SayFunc&) override {}
  std::vector<menu::Row> Rows() override { return rows; }
  bool Start(const ctx::Ctx&, const std::string&, const std::string&) override { return false; }
  bool Stop(const ctx::Ctx&, const std::string&, const menu::SayFunc&) override { return false; }
  std::vector<menu::Row> rows;
};

class noPrompt : public menu::Prompter {
 public:
  Result<std::string> ReadLine(const ctx::Ctx&) override { return fault::EndOfInput(); }
};

std::size_t lines_in(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_lines = 1 + data[0] % 8;
  auto ev = jsonx::DecodeObject(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!ev.ok()) return 0;

  const std::string human = menu::HumanEvent(*ev);
  Require(human.find('\n') == std::string::npos && human.find('\r') == std::string::npos);

  rowsRunner runner;
  int n = 0;
  for (const auto& [key, value] : *ev) {
    menu::Row r;
    r.Key = key;
    r.Name = key;
    r.Running = n % 2 == 0;
    r.Provider = jsonx::ToString(value);
    r.Session = key;
    r.Permissions = n % 3 == 0 ? "full" : "";
    r.Elsewhere = n % 5 == 1 ? n : 0;
    r.ByHand = n % 4 == 0 ? key : "";
    r.Held = n % 7 == 0 ? key : "";
    r.Last.At = clock::Time::FromUnix(n * 1000003LL);
    r.Last.ReceiptAt = clock::Time::FromUnix(n * 7919LL);
    r.Last.Seconds = value;
    runner.rows.push_back(r);
    ++n;
  }
  noPrompt prompt;
  std::string out;
  menu::Options o;
  o.Runner = &runner;
  o.Prompt = &prompt;
  o.Stdout = [&](std::string_view t) { out += t; };
  o.Project = "/dev/null";  // no log file: only the text is under test
  o.Now = [] { return clock::Time::FromUnix(1700000000); };
  o.MaxLines = max_lines;
  menu::Menu m(std::move(o));
  (void)m.ListView();
  (void)m.Render();

  for (std::size_t i = 0; i < max_lines + 2; ++i) {
    out.clear();
    m.Event(*ev);
    Require(lines_in(out) == 1 && out.back() == '\n');
    m.Log(human);
    Require(menu::menuAccess::lines(m) <= max_lines);
  }
  return 0;
}
