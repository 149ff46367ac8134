// The last look before a tool's file is replaced: new text that its tool could no longer load is
// never written over text that it could.

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "jsonx/jsonx.h"
#include "wiring/internal.h"

namespace brannox::wiring {

namespace {

struct tomlError {
  std::size_t Line = 0;  // 1-based, in the text parsed
  std::string Words;
};

std::optional<tomlError> toml_error(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    std::string words(e.description());
    // "Error while parsing table header: cannot redefine ..." says its part of the grammar first.
    if (words.starts_with("Error while parsing ")) {
      if (std::size_t colon = words.find(": "); colon != std::string::npos) words.erase(0, colon + 2);
    }
    return tomlError{static_cast<std::size_t>(std::max<toml::source_index>(e.source().begin.line, 1)), words};
  }
}

std::size_t line_at(std::string_view s, std::size_t offset) {
  return 1 + static_cast<std::size_t>(
                 std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::size_t line_start(std::string_view s, std::size_t line) {
  std::size_t at = 0;
  for (std::size_t l = 1; l < line && at < s.size(); ++l) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) return s.size();
    at = nl + 1;
  }
  return at;
}

// Where old defines what our block defines: the user's own brannox server, or a servers key that
// is no table.
std::optional<std::size_t> old_definition(std::string_view old) {
  try {
    toml::table t = toml::parse(old);
    for (const toml::node* n : {t["mcp_servers"]["brannox"].node(), t["mcp_servers"].node()}) {
      if (n && n->source().begin.line > 0) return static_cast<std::size_t>(n->source().begin.line);
    }
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

// The line of old that the problem at line of bytes stands for. A line in the unchanged text
// before or after the edit is that line of old; a line in the edit itself (our block) clashes with
// what old already defines.
std::size_t old_line(std::string_view old, std::string_view bytes, std::size_t line) {
  std::size_t most = std::min(old.size(), bytes.size());
  std::size_t head = 0;
  while (head < most && old[head] == bytes[head]) ++head;
  std::size_t tail = 0;
  while (tail < most - head && old[old.size() - 1 - tail] == bytes[bytes.size() - 1 - tail]) ++tail;
  std::size_t at = line_start(bytes, line);
  if (at < head) return line;
  if (at >= bytes.size() - tail) {
    std::size_t old_lines = line_at(old, old.size()), new_lines = line_at(bytes, bytes.size());
    return line + old_lines - new_lines;
  }
  if (auto defined = old_definition(old)) return *defined;
  return line_at(old, head);
}

}  // namespace

Err syntaxRefusal(const std::string& path, std::string_view old, std::string_view bytes, Syntax syntax) {
  if (syntax == Syntax::TOML) {
    auto problem = toml_error(bytes);
    if (!problem || toml_error(old)) return nullptr;
    return fault::Plain(
        fmt::format("{}: line {}: {} — the Brannox entry cannot be written beside it; edit it by hand", path,
                    old_line(old, bytes, problem->Line), problem->Words));
  }
  if (syntax == Syntax::JSON) {
    auto decoded = jsonx::Decode(bytes);
    if (decoded.ok() || (!old.empty() && !jsonx::Decode(old).ok())) return nullptr;
    return fault::Plain(fmt::format("{}: the new text would not be valid JSON ({}) — edit it by hand", path,
                                    decoded.error().Text()));
  }
  return nullptr;
}

std::string parseProblem(std::string_view text, Syntax syntax) {
  if (syntax == Syntax::TOML) {
    auto problem = toml_error(text);
    return problem ? fmt::format("line {}: {}", problem->Line, problem->Words) : std::string();
  }
  if (syntax == Syntax::JSON) {
    auto decoded = jsonx::DecodeObject(text);
    if (!decoded.ok()) return decoded.error().Text();
  }
  return "";
}

}  // namespace brannox::wiring
