#include "machine/machine.h"

#include <cerrno>
#include <charconv>

#include "fsx/fsx.h"
#include "jsonx/file.h"
#include "lockfile/lockfile.h"
#include "pathx/pathx.h"
#include "procenv/procenv.h"
#include "session/session.h"

namespace brannox::machine {

namespace {

// host_id given as a number: read as a double, then written with the shortest digits that
// read back as it, without exponent (12345, and 1e23 as 1 and 23 zeros, not the double's exact
// 99999999999999991611392).
std::string number_id(const std::string& literal) {
  double d = 0;
  auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  // Out of range (no float holds it, or it rounds to 0): not a usable id either way.
  if (parsed.ec != std::errc() || d == 0) return {};
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // digits d1d2...dn stand for d1.d2...dn × 10^exp.
  int point = exp + 1;  // digits before the decimal point
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

HostID host_step(const Locator& loc, const std::function<clock::Time()>& now,
                 const std::function<std::string()>& new_id) {
  HostID h;
  h.Path = loc.HostFile();
  auto bytes = fsx::ReadFile(h.Path, fsx::kRecord);
  if (!bytes.ok() && !fault::Is(bytes.error(), fault::FromErrno(ENOENT))) {
    h.ID = new_id();
    h.Created = true;
    h.Unreadable = bytes.error();
    return h;
  }
  if (bytes.ok()) {
    if (auto obj = jsonx::DecodeObject(*bytes); obj.ok()) {
      if (const jsonx::Value* v = obj->Find("host_id")) {
        std::string id;
        if (v->AsString()) id = *v->AsString();
        if (v->AsNumberText()) id = number_id(*v->AsNumberText());
        if (!id.empty()) {
          h.ID = std::move(id);
          h.Persisted = true;
          return h;
        }
      }
    }
  }
  h.ID = new_id();
  h.Created = true;
  jsonx::Object rec = jsonx::NewObject();
  rec.Set("host_id", h.ID);
  rec.Set("created_at", now().ISOMillis());
  auto text = jsonx::MarshalIndent(rec);
  h.Persisted = text.ok() && fsx::WritePrivate(h.Path, *text).ok();
  return h;
}

// The settings file as an object; an absent object (no error) when there is no file.
Result<jsonx::Object> read_config_strict(const Locator& loc) {
  RETURN_IF_ERROR(loc.Check());
  std::string path = loc.ConfigFile();
  auto bytes = fsx::ReadFile(path, fsx::kConfig);
  if (!bytes.ok()) {
    if (fault::Is(bytes.error(), fault::FromErrno(ENOENT))) return jsonx::Object();
    return bytes.error();
  }
  auto obj = jsonx::DecodeObject(*bytes);
  if (!obj.ok()) return fault::Plain(path + " is not valid JSON — not changed");
  return *obj;
}

Status merge_config(const Locator& loc, const std::vector<std::pair<std::string, jsonx::Value>>& pairs) {
  ASSIGN_OR_RETURN(jsonx::Object obj, read_config_strict(loc));
  if (!obj) obj = jsonx::NewObject();
  for (const auto& [key, value] : pairs) obj.Set(key, value);
  ASSIGN_OR_RETURN(std::string text, jsonx::EncodeFile(obj, loc.ConfigFile(), fsx::kConfig));
  return fsx::WritePrivate(loc.ConfigFile(), text);
}

std::string text_setting(const Locator& loc, std::string_view key) {
  jsonx::Object cfg = ReadConfig(loc);
  const jsonx::Value* v = cfg.Find(key);
  return v && v->AsString() ? *v->AsString() : std::string();
}

}  // namespace

std::string Locator::Dir() const {
  if (GOOS == "windows") {
    if (!AppData.empty()) return pathx::Join({AppData, "brannox"});
    return pathx::Join({Home, "AppData", "Roaming", "brannox"});
  }
  if (GOOS == "darwin") return pathx::Join({Home, "Library", "Application Support", "brannox"});
  return pathx::Join({Home, ".config", "brannox"});
}

std::string Locator::HostFile() const {
  return pathx::Join({Dir(), "host.json"});
}

std::string Locator::ConfigFile() const {
  return pathx::Join({Dir(), "config.json"});
}

Status Locator::Check() const {
  if ((GOOS == "windows" && !AppData.empty()) || !Home.empty()) return {};
  return fault::Plain(std::string(kNoHomeText));
}

std::pair<Locator, Err> DefaultLocator(std::string_view system) {
  Locator loc;
  loc.GOOS = std::string(system);
  if (auto home = procenv::Home(); home.ok()) loc.Home = *home;
  if (loc.GOOS == "windows") {
    if (auto app = procenv::RoamingAppData(); app.ok()) loc.AppData = *app;
  }
  return {loc, loc.Check().error()};
}

HostID EnsureHostID(const Locator& loc, std::function<clock::Time()> now,
                    std::function<std::string()> new_id) {
  if (!now) now = [] { return clock::System().Now(); };
  if (!new_id) new_id = session::NewUUID;
  // Without a home the folder would land relative to the working folder: keep the id in memory.
  if (!loc.Check().ok()) {
    HostID h;
    h.ID = new_id();
    h.Path = loc.HostFile();
    h.Created = true;
    return h;
  }
  HostID out;
  Status guarded = lockfile::WithGuard(loc.HostFile(), now, 0600, [&]() -> Status {
    out = host_step(loc, now, new_id);
    return {};
  });
  if (!guarded.ok()) out = host_step(loc, now, new_id);
  return out;
}

jsonx::Object ReadConfig(const Locator& loc) {
  auto obj = read_config_strict(loc);
  if (!obj.ok() || !*obj) return jsonx::NewObject();
  return *obj;
}

Status WriteConfig(const Locator& loc, const std::vector<std::pair<std::string, jsonx::Value>>& pairs) {
  // Checked before the guard, which would otherwise create a folder under the working folder.
  RETURN_IF_ERROR(loc.Check());
  Status guarded =
      lockfile::WithGuard(loc.ConfigFile(), nullptr, 0600, [&] { return merge_config(loc, pairs); });
  if (guarded.ok()) return {};
  if (!fault::Is(guarded.error(), lockfile::ErrGuardBusy())) return guarded;
  return merge_config(loc, pairs);
}

Status RememberHost(const Locator& loc, std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return WriteConfig(loc, {{std::string(kDefaultHost), jsonx::Value(origin)}});
}

std::string RememberedHost(const Locator& loc) {
  return text_setting(loc, kDefaultHost);
}

std::string ConfiguredTmux(const Locator& loc) {
  return text_setting(loc, kTmux);
}

std::string ConfiguredProxy(const Locator& loc) {
  return text_setting(loc, kProxy);
}

bool ColorDisabled(const Locator& loc) {
  jsonx::Object cfg = ReadConfig(loc);
  const jsonx::Value* v = cfg.Find(kColor);
  return v && v->AsBool() && !*v->AsBool();
}

}  // namespace brannox::machine
