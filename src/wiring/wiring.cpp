/*
 * Writes the bridge entry named brannox into the project config of claude, codex, cursor or
 * opencode, and reads it back. Wire picks the file. The three JSON tools go through mergeJSON,
 * where jsonEdit works out the new text with the fill made by entryFill, and writeToolFile gets
 * both the old and the new text. Codex goes through wireCodex, which edits the text between two
 * marker lines. DefaultAgent, WiredTools and UnloadableToolFiles read the files afresh on every
 * call, so nothing is cached between calls. A file that cannot be edited gives a message inside an
 * ok result, while a failed write travels as an error.
 */
#include "wiring/wiring.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fsx/fsx.h"
#include "fsx/toolarge.h"
#include "jsonx/file.h"
#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "pathx/pathx.h"
#include "procenv/procenv.h"
#include "wiring/internal.h"

namespace brannox::wiring {

namespace {

struct toolFile {
  std::string_view Tool;
  std::string_view File;
  std::string_view Container;  // empty for codex
};

// The order here is the order of the results of WiredTools and UnloadableToolFiles. Wire and
// DefaultAgent spell out the same paths and container keys themselves, so a changed path has to be
// changed in all three places.
constexpr toolFile toolConfigFiles[] = {
    {"claude", ".mcp.json", "mcpServers"},
    {"codex", ".codex/config.toml", ""},
    {"cursor", ".cursor/mcp.json", "mcpServers"},
    {"opencode", "opencode.json", "mcp"},
};

std::string in_project(const std::string& project, std::string_view rel) {
  return pathx::Join(project, rel);
}

bool absent(const Err& e) {
  return fault::Is(e, fault::FromErrno(ENOENT));
}

jsonx::Value text_list(const std::vector<std::string>& items) {
  jsonx::List l;
  for (const auto& s : items) l.push_back(jsonx::Value(s));
  return jsonx::Value(l);
}

Result<std::string> mergeJSON(const std::string& path, std::string_view key, const fillEntry& fill) {
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  // A missing file goes on as empty text. Any other read failure stops here, because merging into
  // text that was not seen would replace the user's file with the entry alone.
  if (!content.ok() && !absent(content.error())) return untouchedUnreadable(path, content.error());
  const std::string old = content.ok() ? *content : "";
  ASSIGN_OR_RETURN(jsonEdited edit, jsonEdit(path, old, key, fill));
  // No Content means jsonEdit declined, and its Message becomes an ok result without a write.
  if (!edit.Content) return edit.Message;
  ASSIGN_OR_RETURN(auto untouched, writeToolFile(path, old, *edit.Content, Syntax::JSON));
  return untouched.value_or(path);
}

Result<std::string> wireCodex(const std::string& path, const Command& cmd) {
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  if (!content.ok()) {
    if (!absent(content.error())) return untouchedUnreadable(path, content.error());
    // With no old block there are no user lines to carry over, so codexBody gets empty text.
    ASSIGN_OR_RETURN(
        auto untouched,
        writeToolFile(path, "", fmt::format("{}\n{}\n{}\n", kCodexStart, codexBody("", cmd), kCodexEnd),
                      Syntax::TOML));
    return untouched.value_or(path + " (created)");
  }
  Merged m = mergeMarkersInto(*content, codexBody(*content, cmd), kCodexStart, kCodexEnd);
  // Skipping the write for an unchanged block keeps the same file, inode included, in place.
  if (m.Word != "unchanged") {
    ASSIGN_OR_RETURN(auto untouched, writeToolFile(path, *content, m.Content, Syntax::TOML));
    if (untouched) return *untouched;
  }
  return fmt::format("{} ({})", path, m.Word);
}

// The container's brannox object of a JSON config; absent when any step is missing.
jsonx::Object brannoxEntry(const std::string& path, std::string_view key) {
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  if (!content.ok()) return {};
  auto decoded = jsonx::Decode(*content);
  if (!decoded.ok()) return {};
  return decoded->AsObject().ObjectAt(key).ObjectAt("brannox");
}

std::vector<std::string> entryStrings(const std::string& path, std::string_view key,
                                      std::string_view member) {
  std::vector<std::string> out;
  jsonx::Object entry = brannoxEntry(path, key);
  const jsonx::Value* v = entry.Find(member);
  if (!v) return out;
  // The list may be held as mixed values or as plain strings. Mixed values lose whatever is not a
  // string, so ["--agent",7,"bo"] is read as "--agent", "bo".
  if (const jsonx::List* l = v->AsList()) {
    for (const auto& item : *l) {
      if (const std::string* s = item.AsString()) out.push_back(*s);
    }
  } else if (const jsonx::StringList* l = v->AsStringList()) {
    out = *l;
  }
  return out;
}

std::optional<std::string> codexBlock(const std::string& path) {
  auto content = fsx::ReadFile(path, fsx::kToolFile);
  if (!content.ok()) return std::nullopt;
  auto bounds = markerBlock(*content, kCodexStart, kCodexEnd);
  if (!bounds) return std::nullopt;
  return content->substr(bounds->first, bounds->second - bounds->first);
}

// Walks the marker block line by line and takes the first "args = " line whose value decodes as a
// JSON array of strings. Lines that fail are passed over: after "args = 1" a later args = ["mcp"]
// still counts. Arrays spread over several lines are not read.
std::vector<std::string> codexArgs(const std::string& path) {
  auto block = codexBlock(path);
  if (!block) return {};
  std::string_view rest = *block;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = jsrt::Trim(rest.substr(0, nl));
    // Without the npos test, npos + 1 would wrap to 0 and the last line would be read forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("args = ")) continue;
    auto v = jsonx::Decode(line.substr(7));
    if (!v.ok()) continue;
    const jsonx::List* l = v->AsList();
    if (!l) continue;
    std::vector<std::string> out;
    bool texts = true;
    for (const auto& item : *l) {
      const std::string* s = item.AsString();
      if (!s) {
        texts = false;
        break;
      }
      out.push_back(*s);
    }
    if (texts) return out;
  }
  return {};
}

std::string pinIn(const jsonx::Object& entry, std::string_view env_key) {
  return entry.ObjectAt(env_key).String("BRANNOX_AGENT");
}

}  // namespace

// Computes the new text without touching the disk; path serves the messages and the encoder. An ok
// result holds either Content to write or a Message saying why not.
Result<jsonEdited> jsonEdit(const std::string& path, std::string_view old, std::string_view key,
                            const fillEntry& fill) {
  jsonx::Object root;
  if (jsrt::Trim(jsrt::DecodeUTF8(old)).empty()) {
    root = jsonx::NewObject();
  } else {
    auto decoded = jsonx::Decode(old);
    if (!decoded.ok()) return jsonEdited{.Message = path + " is not valid JSON — left untouched"};
    root = decoded->AsObject();
    if (!root) return jsonEdited{.Message = path + " is not a JSON object — left untouched"};
  }

  auto [member, has] = root.Get(key);
  jsonx::Object container = member.AsObject();
  if (!container) {
    // A missing or null container is replaced by a new object, but another kind of value, such as
    // [], belongs to the user and is refused.
    if (has && !member.IsNone()) {
      return jsonEdited{.Message =
                            fmt::format("{}: \"{}\" is not a JSON object — left untouched", path, key)};
    }
    container = jsonx::NewObject();
    // The container goes into root while it may still be empty. The entry set on it further down
    // shows up in root all the same, as both refer to one object.
    root.Set(std::string(key), container);
  }

  jsonx::Object previous = container.ObjectAt("brannox");
  // Starting from the previous entry keeps members that fill does not set, such as env or cwd, and
  // the order they stand in.
  jsonx::Object entry = previous ? previous.Clone() : jsonx::NewObject();
  fill(entry);
  container.Set("brannox", entry);

  auto encoded = jsonx::EncodeFile(jsonx::Value(root), path, fsx::kToolFile);
  if (!encoded.ok()) {
    // Too much text is the one encode failure reported as a message instead of an error.
    if (fault::As<fsx::TooLargeError>(encoded.error())) return jsonEdited{.Message = untouchedTooLarge(path)};
    return fault::TextError(fmt::format("could not encode {} ({})", path, encoded.error().Text()),
                            encoded.error());
  }
  return jsonEdited{.Content = std::move(*encoded)};
}

// The returned function holds its own copy of cmd, so it may outlive the caller's. opencode takes
// program and arguments as one list, ["/b","mcp"], where the other JSON tools keep command and
// args apart.
fillEntry entryFill(std::string_view tool, const Command& cmd) {
  if (tool == "opencode") {
    return [cmd](jsonx::Object& e) {
      std::vector<std::string> line = {cmd.Command};
      line.insert(line.end(), cmd.Args.begin(), cmd.Args.end());
      e.Set("type", jsonx::Value("local"));
      e.Set("command", text_list(line));
      e.Set("enabled", jsonx::Value(true));
    };
  }
  return [cmd](jsonx::Object& e) {
    e.Set("command", jsonx::Value(cmd.Command));
    e.Set("args", text_list(cmd.Args));
  };
}

Result<Command> BridgeCommand() {
  // A program replaced by an update still names its own path.
  ASSIGN_OR_RETURN(std::string exe, procenv::Executable());
  // With a null buffer realpath allocates the result, which is copied into a string and then
  // freed.
  char* real = ::realpath(exe.c_str(), nullptr);
  if (!real) return fault::PathErr("lstat", exe, errno);
  std::string resolved(real);
  ::free(real);
  return Command{resolved, {"mcp"}};
}

Result<std::string> Wire(std::string_view tool, const Command& cmd, const std::string& project) {
  if (tool == "claude")
    return mergeJSON(in_project(project, ".mcp.json"), "mcpServers", entryFill(tool, cmd));
  if (tool == "cursor") {
    return mergeJSON(in_project(project, ".cursor/mcp.json"), "mcpServers", entryFill(tool, cmd));
  }
  if (tool == "opencode") return mergeJSON(in_project(project, "opencode.json"), "mcp", entryFill(tool, cmd));
  if (tool == "codex") return wireCodex(in_project(project, ".codex/config.toml"), cmd);
  // An unknown tool is an ok result with a message, not an error.
  return "no tool config for " + std::string(tool);
}

std::pair<std::string, bool> DefaultAgent(std::string_view tool, const std::string& project) {
  std::vector<std::string> args;
  if (tool == "claude") {
    args = entryStrings(in_project(project, ".mcp.json"), "mcpServers", "args");
  } else if (tool == "cursor") {
    args = entryStrings(in_project(project, ".cursor/mcp.json"), "mcpServers", "args");
  } else if (tool == "opencode") {
    args = entryStrings(in_project(project, "opencode.json"), "mcp", "command");
  } else if (tool == "codex") {
    args = codexArgs(in_project(project, ".codex/config.toml"));
  }
  // Writing i + 1 < size also covers an empty list, where size - 1 would wrap around. An empty
  // word does not end the search: "--agent", "", "--agent", "bo" gives "bo".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--agent" && !args[i + 1].empty()) return {args[i + 1], true};
  }
  return {"", false};
}

std::vector<Wired> WiredTools(const std::string& project) {
  // Compiled once. Latin1 makes the match work on bytes, so a block that is not valid UTF-8 can
  // still be searched.
  static const RE2 pin_re("BRANNOX_AGENT\\s*=\\s*\"([^\"]*)\"", RE2::Latin1);
  std::vector<Wired> out;
  for (const toolFile& t : toolConfigFiles) {
    std::string path = in_project(project, t.File);
    std::string pin;
    if (t.Tool == "codex") {
      auto block = codexBlock(path);
      if (!block) continue;
      // Without a match pin stays empty, and the tool is listed all the same.
      RE2::PartialMatch(*block, pin_re, &pin);
    } else {
      jsonx::Object entry = brannoxEntry(path, t.Container);
      if (!entry) continue;
      pin = pinIn(entry, t.Tool == "opencode" ? "environment" : "env");
    }
    out.push_back(Wired{std::string(t.Tool), std::string(t.File), DefaultAgent(t.Tool, project).first, pin});
  }
  return out;
}

std::vector<Unloadable> UnloadableToolFiles(const std::string& project) {
  std::vector<Unloadable> out;
  for (const toolFile& t : toolConfigFiles) {
    auto content = fsx::ReadFile(in_project(project, t.File), fsx::kToolFile);
    std::string problem;
    if (!content.ok()) {
      if (absent(content.error())) continue;
      problem = "could not be read (" + reason(content.error()) + ")";
    } else if (!jsrt::Trim(jsrt::DecodeUTF8(*content)).empty()) {
      const bool toml = t.Tool == "codex";
      std::string why = parseProblem(*content, toml ? Syntax::TOML : Syntax::JSON);
      if (!why.empty()) problem = fmt::format("does not parse as {} ({})", toml ? "TOML" : "JSON", why);
    }
    if (!problem.empty()) out.push_back(Unloadable{std::string(t.Tool), std::string(t.File), problem});
  }
  return out;
}

std::string ToolFor(std::string_view provider) {
  // The provider text is claude_code; plain "claude" falls through to the empty result.
  if (provider == "claude_code") return "claude";
  if (provider == "codex" || provider == "cursor" || provider == "opencode") return std::string(provider);
  return "";
}

std::string InstructionFile(std::string_view tool) {
  return tool == "claude" ? "CLAUDE.md" : "AGENTS.md";
}

std::string CursorServerPath(const std::string& project) {
  return in_project(project, ".cursor/mcp.json");
}

}  // namespace brannox::wiring
