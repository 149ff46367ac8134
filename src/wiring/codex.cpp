// The Codex block and approval tables of .codex/config.toml, read with line rules of our own: a
// file whose keys cannot be read safely gets no tables added.

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "strx/strx.h"
#include "uni/utf8.h"
#include "wiring/internal.h"

namespace brannox::wiring {

namespace {

// Bytes of leading ECMAScript whitespace.
std::size_t leading_space(std::string_view s) {
  // Steps by whole runes, so the count lands on a character boundary even after a multi-byte
  // space.
  std::size_t i = 0;
  while (i < s.size()) {
    uni::Rune r = uni::DecodeRune(s, i);
    if (!jsrt::IsWhitespace(r.r)) break;
    i += r.width;
  }
  return i;
}

// The old entry lines that a new block replaces.
bool entry_line(std::string_view line) {
  std::string_view rest = line.substr(leading_space(line));
  if (rest.starts_with("[mcp_servers.brannox]")) return true;
  for (std::string_view key : {"command", "args", "env_vars"}) {
    if (!rest.starts_with(key)) continue;
    // The "=" must follow the key with only space between, so "args = []" matches while
    // "args_extra = 1" does not.
    std::string_view after = rest.substr(key.size());
    after.remove_prefix(leading_space(after));
    if (after.starts_with("=")) return true;
  }
  return false;
}

// Follows a TOML value over its lines: open brackets and an open multi-line string carry it to the
// next line. Strings on one line, and comments, are read past.
class valueSpan {
 public:
  // Reads one more line of the value; done() afterwards says whether the value ended on it.
  void read(std::string_view line) {
    // Each branch advances i itself, by one, two or three bytes. A step past the end of the line
    // simply ends the loop, while depth_ and open_ carry over to the next call.
    for (std::size_t i = 0; i < line.size();) {
      if (!open_.empty()) {
        // Backslash escapes exist only in the double-quoted form. Skipping the escaped byte keeps
        // \""" from closing the string at its first quote.
        if (line[i] == '\\' && open_ == "\"\"\"") {
          i += 2;
        } else if (line.substr(i).starts_with(open_)) {
          i += 3;
          open_ = {};
        } else {
          ++i;
        }
        continue;
      }
      char c = line[i];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        std::string_view triple = c == '"' ? "\"\"\"" : "\'\'\'";
        // Tested before the one-line form, which would otherwise take the first two quotes as an
        // empty string and lose track of the lines that follow.
        if (line.substr(i).starts_with(triple)) {
          open_ = triple;
          i += 3;
          continue;
        }
        // Brackets and "#" inside the quotes are skipped, so "a[b" leaves the depth alone. A
        // string with no closing quote ends with its line.
        ++i;
        while (i < line.size() && line[i] != c) i += c == '"' && line[i] == '\\' ? 2 : 1;
        ++i;
        continue;
      }
      if (c == '[' || c == '{') ++depth_;
      // A stray closing bracket is ignored at depth 0; a negative depth would keep done() false
      // after balanced text.
      if ((c == ']' || c == '}') && depth_ > 0) --depth_;
      ++i;
    }
  }
  bool done() const { return depth_ == 0 && open_.empty(); }

 private:
  int depth_ = 0;
  // Empty outside a multi-line string, otherwise the three quotes that close it. It views a string
  // literal, so it stays valid after the line passed to read() is gone.
  std::string_view open_;
};

// The value of a key assignment on line: the text after its "=", or none for any other line.
std::optional<std::string> assigned_value(std::string_view line) {
  std::string_view rest = line.substr(leading_space(line));
  if (rest.starts_with("[")) return std::nullopt;
  auto kp = codexKeyPath(rest);
  if (!kp || !kp->second.starts_with("=")) return std::nullopt;
  // For "args = [" this gives " [", which leaves a valueSpan open at depth 1.
  return kp->second.substr(1);
}

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether path lies under mcp_servers.brannox.tools (the tools table itself included).
bool under_tools(const std::vector<std::string>& path) {
  return path.size() >= 3 && path[0] == "mcp_servers" && path[1] == "brannox" && path[2] == "tools";
}

// A JSON string, which TOML reads back as the same text; DEL, which TOML does not take raw, is
// escaped too.
std::string toml_string(std::string_view s) {
  auto enc = jsonx::Encode(jsonx::Value(s), "");
  if (!enc.ok()) return "\"\"";
  std::string out;
  for (char ch : *enc) {
    // JSON allows this byte raw inside a string, so the encoder's output may still hold it.
    if (ch == '\x7f') {
      out += "\\u007f";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

strx::Pieces splitLines(std::string_view s) {
  return strx::Pieces(s, '\n');
}

std::string joinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> unescapeText(std::string_view s, bool go) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (go && (c == '"' || c == '\n')) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last byte has nothing to escape, so the whole text is refused.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    const char* simple = go ? "btnfr\"\\av" : "btnfr\"\\";
    const char* meant = go ? "\b\t\n\f\r\"\\\a\v" : "\b\t\n\f\r\"\\";
    // The two strings run in parallel: the position of the escape letter in one is the position of
    // its byte in the other. strchr also finds the terminating zero, hence the separate test for a
    // NUL byte.
    if (const char* at = std::strchr(simple, e); at && e != '\0') {
      out.push_back(meant[at - simple]);
      continue;
    }
    if (e == 'u' || e == 'U' || (go && e == 'x')) {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() - i <= n) return std::nullopt;
      char32_t r = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        int d = hex(s[i + k]);
        if (d < 0) return std::nullopt;
        r = r * 16 + static_cast<char32_t>(d);
      }
      i += n;
      if (e == 'x') {
        out.push_back(static_cast<char>(r));
        continue;
      }
      if (r > uni::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
      uni::AppendRune(out, r);
      continue;
    }
    // Here e is already the first of exactly three octal digits: \101 gives 65, and \400 gives
    // 256, which no byte can hold, so it is refused.
    if (go && e >= '0' && e <= '7') {
      if (s.size() - i < 3) return std::nullopt;
      int v = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
      // The loop's own increment steps over the third digit.
      i += 2;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

// Reads one key part per turn, bare or in either kind of quotes, and goes on while a dot follows.
// a."b.c".d = 1 gives the parts a, b.c and d with "= 1" left over. The leftover is not judged
// here: callers check for "=" or the closing brackets.
std::optional<std::pair<std::vector<std::string>, std::string>> codexKeyPath(std::string_view line) {
  std::vector<std::string> path;
  std::string_view rest = line;
  for (;;) {
    rest = jsrt::Trim(rest);
    if (rest.empty()) return std::nullopt;
    if (rest[0] == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      // Also catches a closing quote that was skipped as escaped, since i then runs to the end or
      // one past it.
      if (i >= rest.size()) return std::nullopt;
      auto key = unescapeText(rest.substr(1, i - 1), false);
      if (!key) return std::nullopt;
      path.push_back(std::move(*key));
      rest.remove_prefix(i + 1);
    } else if (rest[0] == '\'') {
      std::size_t j = rest.find('\'', 1);
      if (j == std::string_view::npos) return std::nullopt;
      path.emplace_back(rest.substr(1, j - 1));
      rest.remove_prefix(j + 1);
    } else {
      std::size_t n = 0;
      while (n < rest.size() && is_bare(rest[n])) ++n;
      // An empty bare part, as in a..b or a line starting with a bracket, makes the whole key
      // unreadable.
      if (n == 0) return std::nullopt;
      path.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    rest = jsrt::Trim(rest);
    if (rest.empty() || rest[0] != '.') return std::make_pair(std::move(path), std::string(rest));
    rest.remove_prefix(1);
  }
}

std::vector<std::string> missingCodexToolApprovals(std::string_view toml) {
  std::set<std::string, std::less<>> present;
  // The path of the latest header, put before each key below it to get the key's full path.
  std::vector<std::string> table;
  for (std::string_view raw : splitLines(toml)) {
    std::string_view line = jsrt::Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    line = jsrt::Trim(line.substr(0, line.find('#')));
    if (line == "]" || line == "],") continue;
    if (line[0] == '[') {
      bool array = line.starts_with("[[");
      auto kp = codexKeyPath(line.substr(array ? 2 : 1));
      // Anything but the exact closing brackets after the path stops the scan. The empty result
      // reads as "nothing missing", so callers add no tables.
      if (!kp || kp->second != (array ? "]]" : "]")) return {};
      table = std::move(kp->first);
      // A deeper header such as [mcp_servers.brannox.tools.mark_read.x] names the tool too, as it
      // already creates that tool's table.
      if (under_tools(table) && table.size() >= 4) present.insert(table[3]);
      continue;
    }
    auto kp = codexKeyPath(line);
    if (!kp) return {};
    // An array element on a line of its own, such as "--agent", with its comma, reads as a key but
    // has no "=" after it; it is passed over without ending the scan.
    if (!kp->second.starts_with("=")) continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), kp->first.begin(), kp->first.end());
    // An inline value for the server or its tools leaves no room for tables beside it.
    if (full.size() <= 3 && full[0] == "mcp_servers" && (full.size() < 2 || full[1] == "brannox") &&
        (full.size() < 3 || full[2] == "tools")) {
      return {};
    }
    // Catches dotted keys: tools.mark_read.approval_mode under [mcp_servers.brannox] makes a
    // five-part path whose fourth part is the tool. Whatever value is set counts as present, so a
    // user's own choice is not overridden.
    if (under_tools(full) && full.size() >= 4) present.insert(full[3]);
  }
  std::vector<std::string> missing;
  for (std::string_view tool : routineCodexTools) {
    if (!present.contains(tool)) missing.emplace_back(tool);
  }
  return missing;
}

std::string codexApprovalTables(const std::vector<std::string>& tools) {
  std::vector<std::string> lines;
  for (const auto& t : tools) {
    // The name goes in unquoted, which holds for the names in routineCodexTools: they are only
    // letters and underscores, valid as bare keys.
    lines.push_back("[mcp_servers.brannox.tools." + t + "]");
    lines.push_back("approval_mode = \"approve\"");
  }
  return joinText(lines, "\n");
}

std::string codexBody(std::string_view old, const Command& cmd) {
  std::vector<std::string> args;
  for (const auto& a : cmd.Args) args.push_back(toml_string(a));
  // The header and fresh entry lines come first, so that kept keys of the old block still fall
  // under the server's table and not under a kept tool table.
  std::vector<std::string> lines = {
      "[mcp_servers.brannox]",
      "command = " + toml_string(cmd.Command),
      "args = [" + joinText(args, ", ") + "]",
  };
  if (auto bounds = markerBlock(old, kCodexStart, kCodexEnd)) {
    auto [s, e] = *bounds;
    std::size_t from = s + kCodexStart.size();
    // A value over several lines goes or stays whole with the line of its key.
    valueSpan span;
    // Decided on a key's line and then applied to each continuation line of its value.
    bool keep = true;
    std::string_view inner = old.substr(from, e - from);
    // The line break before the end marker closes the last line; it opens no line of its own, even
    // inside a value left open.
    if (inner.ends_with('\n')) inner.remove_suffix(1);
    for (std::string_view line : splitLines(inner)) {
      if (!span.done()) {
        span.read(line);
        // Blank lines are kept here, unlike between entries, because they may be part of a
        // multi-line string.
        if (keep) lines.emplace_back(line);
        continue;
      }
      keep = !entry_line(line);
      // Read even when the line is dropped: an old "args = [" must take its following lines away
      // with it.
      if (auto value = assigned_value(line)) span.read(*value);
      if (keep && !jsrt::Trim(line).empty()) lines.emplace_back(line);
    }
  }
  std::string body = joinText(lines, "\n");
  // Looks at the whole file, so approvals outside the block count as well, and those in the lines
  // just kept are not added a second time.
  auto missing = missingCodexToolApprovals(old);
  if (!missing.empty()) body += "\n" + codexApprovalTables(missing);
  return body;
}

Approvals codexApprovalsEdit(std::string_view content) {
  Approvals out;
  auto bounds = markerBlock(content, kCodexStart, kCodexEnd);
  if (!bounds) return out;
  std::size_t e = bounds->second;
  out.HasBlock = true;
  out.Missing = missingCodexToolApprovals(content);
  // Content stays empty here; callers look at Missing before using it.
  if (out.Missing.empty()) return out;
  out.Content.append(content.substr(0, e));
  // The end marker comes after a start marker, so e is at least 1. The check keeps the first new
  // header from joining the line before it.
  if (content[e - 1] != '\n') out.Content += "\n";
  out.Content += codexApprovalTables(out.Missing);
  out.Content += "\n";
  out.Content.append(content.substr(e));
  return out;
}

Result<std::string> EnsureCodexToolApprovals(const std::string& folder) {
  const std::string path = folder + "/.codex/config.toml";
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  if (!content.ok()) {
    // A file that does not exist gets advice on what to run, while other read failures are
    // reported with their cause. Both come back as a message in a successful result, not as an
    // error.
    if (fault::Is(content.error(), fault::FromErrno(ENOENT))) {
      return std::string(
          "codex: .codex/config.toml is missing — run brannox add to save routine tool approvals");
    }
    return "codex: " + untouchedUnreadable(".codex/config.toml", content.error());
  }
  Approvals edit = codexApprovalsEdit(*content);
  if (!edit.HasBlock) {
    return std::string(
        "codex: .codex/config.toml has no Brannox marker block — run brannox add to save routine tool "
        "approvals");
  }
  // An empty message means there was nothing to do, and the file is not written.
  if (edit.Missing.empty()) return std::string();
  ASSIGN_OR_RETURN(auto untouched, writeToolFile(path, *content, edit.Content, Syntax::TOML));
  // A value here is the reason the file was left as it was, so the success message must not
  // follow.
  if (untouched) return "codex: " + *untouched;
  return fmt::format("codex: saved approval for {} Brannox tools in .codex/config.toml ({})",
                     edit.Missing.size(), joinText(edit.Missing, ", "));
}

}  // namespace brannox::wiring
