#include "app/args.h"

#include <algorithm>
#include <string_view>

#include "app/internal.h"

namespace brannox::app {

namespace {

std::string* value_option(Args& a, std::string_view w) {
  if (w == "--host") return &a.Flags.Host;
  if (w == "--dir") return &a.Flags.Dir;
  if (w == "--agent") return &a.Agent;
  if (w == "--config") return &a.Flags.ConfigPath;
  if (w == "--backend") return &a.Flags.Backend;
  if (w == "--url") return &a.Flags.URL;
  if (w == "--port") return &a.Flags.Port;
  if (w == "--bind") return &a.Flags.Bind;
  if (w == "--session") return &a.Flags.Session;
  return nullptr;
}

bool* switch_option(Flags& f, std::string_view w) {
  if (w == "--all") return &f.All;
  if (w == "--once") return &f.Once;
  if (w == "--fresh") return &f.Fresh;
  if (w == "--no-ws") return &f.NoWs;
  if (w == "--check") return &f.Check;
  if (w == "--debug") return &f.Debug;
  if (w == "--no-menu") return &f.NoMenu;
  if (w == "--no-page") return &f.NoPage;
  if (w == "--managed") return &f.Managed;
  if (w == "--no-color") return &f.NoColor;
  return nullptr;
}

}  // namespace

Args ParseArgs(const std::vector<std::string>& words) {
  Args a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (std::string* value = value_option(a, w)) {
      if (w == "--url" && i + 1 < words.size()) a.Flags.URLGiven = true;
      // An empty next word is no value: it is read as a word of its own.
      if (i + 1 < words.size() && !words[i + 1].empty()) *value = words[++i];
      continue;
    }
    if (w == "-h" || w == "--help") {
      a.Command = "help";
    } else if (w == "-v" || w == "--version") {
      a.Command = "version";
    } else if (bool* on = switch_option(a.Flags, w)) {
      *on = true;
    } else if (w == "--full-permissions") {
      a.Flags.Permissions = "full";
    } else if (w.size() >= 2 && w.starts_with("--")) {
      // Unknown long options are ignored.
    } else if (a.Command == "run") {
      a.Command = w;
    } else if (a.Agent.empty()) {
      a.Agent = w;
    }
  }
  return a;
}

Split splitAtSeparator(const std::vector<std::string>& words) {
  Args all = ParseArgs(words);
  auto sep = std::find(words.begin(), words.end(), "--");
  if (sep != words.end()) {
    Args head = ParseArgs(std::vector<std::string>(words.begin(), sep));
    if (all.Command == "as" || head.Command == "as") {
      return Split{std::move(head), std::vector<std::string>(sep + 1, words.end()), true};
    }
  }
  return Split{std::move(all), {}, false};
}

std::string kindFor(const std::string& word) {
  if (word == "mcp") return "bridge";
  if (word == "run" || word == "start") return "courier";
  if (word == "listen") return "listener";
  return "client";
}

}  // namespace brannox::app
