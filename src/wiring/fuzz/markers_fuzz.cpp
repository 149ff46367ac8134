// libFuzzer target for the marker-block merge, the Codex block, the approval-table edit and the
// JSON merge over random old files. Every line outside the block is kept; merging the result again
// changes nothing; a TOML file without our server stays valid TOML with all its tables; whatever
// would be written over a file that parsed parses too (TOML and JSON).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "jsonx/jsonx.h"
#include "wiring/internal.h"

namespace {

using namespace brannox::wiring;

void require(bool ok) {
  if (!ok) std::abort();
}

// No markers, or a start marker before the first end marker: the block the merge writes is the
// one it finds next time.
bool well_formed(std::string_view old) {
  std::size_t s = old.find(kCodexStart), e = old.find(kCodexEnd);
  return (s == std::string_view::npos && e == std::string_view::npos) ||
         (s != std::string_view::npos && e != std::string_view::npos && s < e);
}

bool no_markers(std::string_view old) {
  return old.find(kCodexStart) == std::string_view::npos && old.find(kCodexEnd) == std::string_view::npos;
}

// The merge kept what stands outside the block: the old text before the start marker and after the
// end marker, or all of it before an appended block.
void check_outside(std::string_view old, const Merged& m, std::string_view block) {
  if (m.Word == "appended") {
    require(std::string_view(m.Content).starts_with(old));
    require(std::string_view(m.Content).ends_with(std::string(block) + "\n"));
    return;
  }
  auto [s, e] = *markerBlock(old, kCodexStart, kCodexEnd);
  std::string want =
      std::string(old.substr(0, s)) + std::string(block) + std::string(old.substr(e + kCodexEnd.size()));
  require(m.Content == want);
}

std::string block_of(std::string_view body) {
  return std::string(kCodexStart) + "\n" + std::string(body) + "\n" + std::string(kCodexEnd);
}

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view old(reinterpret_cast<const char*>(data), size);
  const Command cmd{"/opt/brannox/bin/brannox", {"mcp", "--agent", "ada"}};

  // The plain marker merge with a fixed body.
  const std::string plain = "line one\nline two";
  Merged m = mergeMarkersInto(old, plain, kCodexStart, kCodexEnd);
  check_outside(old, m, block_of(plain));
  if (well_formed(old))
    require(mergeMarkersInto(m.Content, plain, kCodexStart, kCodexEnd).Word == "unchanged");

  // The Codex block.
  std::string body = codexBody(old, cmd);
  Merged c1 = mergeMarkersInto(old, body, kCodexStart, kCodexEnd);
  check_outside(old, c1, block_of(body));
  if (well_formed(old) && (no_markers(old) || missingCodexToolApprovals(c1.Content).empty())) {
    require(codexBody(c1.Content, cmd) == body);
    require(mergeMarkersInto(c1.Content, body, kCodexStart, kCodexEnd).Word == "unchanged");
  }
  if (no_markers(old)) {
    if (auto before = parse(old); before && !before->contains("mcp_servers")) {
      auto after = parse(c1.Content);
      require(after.has_value());
      for (const auto& [key, value] : *before) require(after->contains(key.str()));
      require((*after)["mcp_servers"]["brannox"]["command"].value<std::string>() == cmd.Command);
      // A file whose keys cannot be read safely gets no tables.
      for (const std::string& tool : missingCodexToolApprovals(old)) {
        require((*after)["mcp_servers"]["brannox"]["tools"][tool]["approval_mode"].value<std::string>() ==
                "approve");
      }
    }
  }

  const bool old_toml = parse(old).has_value();
  if (!syntaxRefusal("config.toml", old, c1.Content, Syntax::TOML)) require(!old_toml || parse(c1.Content));

  // The approval tables added before the end marker; nothing else changes.
  Approvals a = codexApprovalsEdit(old);
  if (!a.Content.empty()) {
    std::size_t e = markerBlock(old, kCodexStart, kCodexEnd)->second;
    std::string added = a.Content.substr(e, a.Content.size() - old.size());
    require(a.Content.substr(0, e) + a.Content.substr(e + added.size()) == old);
    require(added.ends_with("\n"));
    if (!syntaxRefusal("config.toml", old, a.Content, Syntax::TOML)) require(!old_toml || parse(a.Content));
  }

  // The JSON tools: a file that decodes gets the entry and keeps its other members.
  for (std::string_view tool : {"claude", "opencode"}) {
    auto edit = jsonEdit("mcp.json", old, tool == "claude" ? "mcpServers" : "mcp", entryFill(tool, cmd));
    if (!edit.ok() || !edit->Content) continue;
    require(!syntaxRefusal("mcp.json", old, *edit->Content, Syntax::JSON));
    auto now = brannox::jsonx::DecodeObject(*edit->Content);
    require(now.ok());
    if (auto before = brannox::jsonx::DecodeObject(old); before.ok()) {
      for (const auto& key : before->Keys()) require(now->Has(key));
    }
    auto entry = now->ObjectAt(tool == "claude" ? "mcpServers" : "mcp").ObjectAt("brannox");
    require(static_cast<bool>(entry));
  }
  return 0;
}
