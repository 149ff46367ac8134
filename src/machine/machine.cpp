#include "machine/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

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

uid_t user_of(const Locator& loc) {
  return loc.User ? *loc.User : ::geteuid();
}

bool trusted_owner(uid_t owner, uid_t user) {
  return owner == user || owner == 0;
}

Err untrusted(const Locator& loc, const std::string& path, uid_t owner, bool link, bool others_write,
              bool target = false) {
  UntrustedError e;
  e.Target = target;
  e.Path = path;
  e.Dir = loc.Dir();
  e.Owner = owner;
  e.User = user_of(loc);
  e.Link = link;
  e.OthersWrite = others_write;
  struct stat dir {};
  e.DirOpen = ::stat(e.Dir.c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH);
  return e;
}

Err changed_while_read(const std::string& path) {
  return Err(std::make_shared<fault::PathError>("read", path, fault::Plain("changed while it was read")));
}

// A machine file's bytes, only when this user or root owns it and others cannot write it (an
// UntrustedError otherwise). Whatever others put in a folder they can write is theirs, so the owner
// is what tells the user's own file; a link standing there counts by its own owner too. The checks
// apply to the very file that is read: one swapped in between the look and the open is not read.
Result<std::string> read_machine_file(const Locator& loc, const std::string& path, const fsx::Limit& limit) {
  const uid_t user = user_of(loc);
  struct stat entry {};
  const bool listed = ::lstat(path.c_str(), &entry) == 0;
  const bool link = listed && S_ISLNK(entry.st_mode);
  if (link && !trusted_owner(entry.st_uid, user)) return untrusted(loc, path, entry.st_uid, true, false);
  ASSIGN_OR_RETURN(fsx::File f, fsx::OpenRead(path));
  struct stat st {};
  if (::fstat(f.Fd(), &st) != 0) return fault::PathErr("stat", path, errno);
  if (!listed) return changed_while_read(path);
  if (link) {
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != entry.st_dev || again.st_ino != entry.st_ino) {
      return changed_while_read(path);
    }
  } else if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino) {
    return changed_while_read(path);
  }
  if (!trusted_owner(st.st_uid, user)) return untrusted(loc, path, st.st_uid, false, false, link);
  if (st.st_mode & S_IWOTH) return untrusted(loc, path, st.st_uid, false, true);
  return f.ReadAll(limit);
}

HostID host_step(const Locator& loc, const std::function<clock::Time()>& now,
                 const std::function<std::string()>& new_id) {
  HostID h;
  h.Path = loc.HostFile();
  auto bytes = read_machine_file(loc, h.Path, fsx::kRecord);
  if (!bytes.ok() && fault::As<UntrustedError>(bytes.error())) {
    // Counts as missing: this user's own id takes its place.
    h.Untrusted = bytes.error();
  } else if (!bytes.ok() && !fault::Is(bytes.error(), fault::FromErrno(ENOENT))) {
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
  // Only ever replaced: what stands there may be another account's file, never to be written through.
  h.Persisted = text.ok() && fsx::ReplacePrivate(h.Path, *text).ok();
  return h;
}

// The settings file as an object; an absent object (no error) when there is no file.
Result<jsonx::Object> read_config_strict(const Locator& loc) {
  RETURN_IF_ERROR(loc.Check());
  std::string path = loc.ConfigFile();
  auto bytes = read_machine_file(loc, path, fsx::kConfig);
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
  // Replaced, never written through: the file is read only when trusted, but another account may
  // put one in its place meanwhile.
  return fsx::ReplacePrivate(loc.ConfigFile(), text);
}

std::string text_setting(const Locator& loc, std::string_view key) {
  jsonx::Object cfg = ReadConfig(loc);
  const jsonx::Value* v = cfg.Find(key);
  return v && v->AsString() ? *v->AsString() : std::string();
}

}  // namespace

std::string UntrustedError::Text() const {
  if (OthersWrite) return "other users can write " + Path;
  if (Target)
    return fmt::format("{} is a symbolic link to a file of uid {}, not of this user or root", Path, Owner);
  return fmt::format("{}{} belongs to uid {}, not to this user or root", Path,
                     Link ? " is a symbolic link that" : "", Owner);
}

std::string UntrustedError::FolderFix() const {
  return DirOpen ? fmt::format("run: chmod o-w {}, which others can write", Dir) : std::string();
}

std::string UntrustedError::Fix() const {
  if (OthersWrite) {
    return fmt::format("run: {}chmod o-w {}{}", Owner == User ? "" : "sudo ", Path, DirOpen ? " " + Dir : "");
  }
  if (DirOpen) return "remove it, and " + FolderFix();
  if (Link || Target) return "remove it";
  return fmt::format("remove it, or if it is yours run: sudo chown {} {}", User, Path);
}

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

std::string HostWarning(const HostID& h) {
  auto e = fault::As<UntrustedError>(h.Untrusted);
  if (!e) return {};
  if (!h.Persisted) return e->Text() + " — not read, this run uses a temporary host id; " + e->Fix();
  std::string folder = e->FolderFix();
  return e->Text() + " — not read, replaced with a host id of this user's own" +
         (folder.empty() ? "" : "; " + folder);
}

jsonx::Object ReadConfig(const Locator& loc) {
  auto obj = read_config_strict(loc);
  if (!obj.ok() || !*obj) return jsonx::NewObject();
  return *obj;
}

Err UntrustedConfig(const Locator& loc) {
  auto obj = read_config_strict(loc);
  if (!obj.ok() && fault::As<UntrustedError>(obj.error())) return obj.error();
  return {};
}

std::string ConfigWarning(const Err& untrusted) {
  auto e = fault::As<UntrustedError>(untrusted);
  if (!e) return {};
  return e->Text() + " — not read, the built-in settings apply; " + e->Fix();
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
