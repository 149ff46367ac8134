#include "agentcfg/agentcfg.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "jsonx/file.h"
#include "pathx/pathx.h"

namespace brannox::agentcfg {

namespace {

constexpr std::string_view kNoConfigAdvice =
    "no agent config found; pass --agent <username> or --config <path> to a .brannox/agents/<username>.json";

// A config holds a bearer token: nobody but its owner has any business with it.
bool tighten(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) return false;
  return ::fchmod(fd, 0600) == 0;
}

// Load's token rule: a text, and not an empty one.
bool has_token(const jsonx::Object& obj) {
  return !obj.String("token").empty();
}

}  // namespace

std::string LoadError::Text() const {
  switch (Kind) {
    case LoadNoConfig:
      return fmt::format("no config at {}", Path);
    case LoadUnreadable:
      return fmt::format("config {} could not be read ({})", Path, Detail);
    case LoadInvalidJSON:
      return fmt::format("config {} is not valid JSON ({})", Path, Detail);
    case LoadBadURL:
      if (Detail == "host") return fmt::format("config {} has a host that is not a URL", Path);
      return fmt::format("config {} has an mcp_url that is not a URL", Path);
    default:
      return fmt::format("config {} is missing \"token\"", Path);
  }
}

std::string Config::Token() const {
  return File.String("token");
}

jsonx::Object Config::Block(std::string_view name) const {
  return File.ObjectAt(name);
}

std::string Config::Host() const {
  for (std::string_view key : {"host", "mcp_url"}) {
    std::string v = File.String(key);
    if (v.empty()) continue;
    if (auto o = Origin(v); o.ok()) return *o;
  }
  return std::string(DefaultOrigin);
}

std::string Config::MCPURL() const {
  std::string mcp = File.String("mcp_url");
  if (File.String("host").empty() && !mcp.empty()) return mcp;
  return Host() + std::string(MCPPath);
}

jsonx::Object Config::Persistable() const {
  jsonx::Object copy = File ? File.Clone() : jsonx::NewObject();
  for (std::string_view key : RuntimeKeys) copy.Delete(key);
  return copy;
}

std::vector<Entry> Pool(const std::string& agents_dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(agents_dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !name.ends_with(".json")) continue;
    out.push_back(Entry{name.substr(0, name.size() - 5), pathx::Join(agents_dir, name)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return out;
}

Result<Config> Load(const std::string& path, std::string_view host_id, bool* tightened) {
  if (tightened) *tightened = false;
  auto file = fsx::OpenRead(path);
  if (!file.ok()) {
    if (fault::Is(file.error(), fault::FromErrno(ENOENT))) return LoadError(LoadNoConfig, path);
    return LoadError(LoadUnreadable, path, fault::PathCauseText(file.error()));
  }
  bool narrowed = tighten(file->Fd());
  if (tightened) *tightened = narrowed;
  auto data = file->ReadAll(fsx::kConfig);
  if (!data.ok()) return LoadError(LoadUnreadable, path, fault::PathCauseText(data.error()));

  auto obj = jsonx::DecodeObject(*data);
  if (!obj.ok()) return LoadError(LoadInvalidJSON, path, obj.error().Text());
  if (!has_token(*obj)) return LoadError(LoadMissingToken, path);

  // A set host decides alone; mcp_url is only looked at without one.
  if (std::string host = obj->String("host"); !host.empty()) {
    if (!UsableURL(host)) return LoadError(LoadBadURL, path, "host");
  } else if (std::string mcp = obj->String("mcp_url"); !mcp.empty()) {
    if (!UsableURL(mcp)) return LoadError(LoadBadURL, path, "mcp_url");
  }

  Config cfg;
  cfg.File = std::move(obj).value();
  cfg.Path = path;
  cfg.HostID = std::string(host_id);
  cfg.Transport = "idle";
  return cfg;
}

bool HoldsToken(std::string_view text) {
  if (text.size() > fsx::kConfig.Max) return false;
  auto obj = jsonx::DecodeObject(text);
  return obj.ok() && has_token(*obj);
}

bool ValidUsername(std::string_view name) {
  auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 3 || name.size() > 80 || !letter_or_digit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter_or_digit(c) || c == '_' || c == '-'; });
}

Status Save(const std::string& path, const jsonx::Object& obj) {
  jsonx::Object copy = obj ? obj.Clone() : jsonx::NewObject();
  for (std::string_view key : RuntimeKeys) copy.Delete(key);
  ASSIGN_OR_RETURN(std::string text, jsonx::EncodeFile(jsonx::Value(copy), path, fsx::kConfig));
  return fsx::WritePrivate(path, text);
}

std::string CourierMessage(const Err& err) {
  if (auto le = fault::As<LoadError>(err); le && le->Kind == LoadNoConfig)
    return std::string(kNoConfigAdvice);
  return err.Text();
}

std::string TightenedMessage(std::string_view path) {
  return fmt::format("{} was readable by other users — tightened to 0600 (it holds this agent's token)",
                     path);
}

}  // namespace brannox::agentcfg
