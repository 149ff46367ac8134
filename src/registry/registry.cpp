/*
 * Keeps one JSON file per pid in the registry folder and tells from those files which agent a
 * process acts for. Write and Read go through encode and decode, and a record counts as a claim to
 * be checked: still_running compares its start token with the running process before Resolve, Live
 * or Recorded relies on it. Nothing is cached here, so a lookup sees the files as they are at that
 * moment. Remove deletes a record by its matching token, Sweep once the record's process is gone.
 */
#include "registry/registry.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "pathx/pathx.h"

namespace brannox::registry {

namespace {

constexpr std::string_view kJSON = ".json";

std::string record_path(const machine::Locator& loc, int pid) {
  return pathx::Join(Dir(loc), std::to_string(pid) + std::string(kJSON));
}

// Collects the names before the caller acts on them, so Sweep deletes files only after the folder
// is closed. A folder that cannot be opened gives an empty list, which makes Live return nothing
// and Sweep return 0.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// The pid a record's file name stands for: "<digits>.json" in the form Write gives it, so one
// record file belongs to exactly one pid.
std::optional<int> pid_of_name(std::string_view name) {
  if (!name.ends_with(kJSON)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kJSON.size());
  // A leading zero is refused, or "045.json" would stand for pid 45 beside "45.json". A lone "0"
  // passes as 0 and is left to the callers.
  if (stem.empty() || (stem.size() > 1 && stem[0] == '0')) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
  // from_chars stops at the first character it cannot use, so "12x" is caught by end. It also
  // accepts a minus sign, hence the separate test.
  if (ec != std::errc() || end != stem.data() + stem.size() || stem[0] == '-') return std::nullopt;
  return pid;
}

// Deletes a file; an already vanished one counts as deleted.
Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fault::PathErr("remove", path, errno);
}

bool decode_text(const jsonx::Object& o, std::string_view key, std::string& out) {
  const jsonx::Value* v = o.Find(key);
  // A missing or null member is a success that leaves out as it was, which for decode's new Entry
  // means empty.
  if (!v || v->IsNone()) return true;
  if (!v->AsString()) return false;
  out = *v->AsString();
  return true;
}

// The record as a fixed struct: missing keys stay empty, unknown keys are ignored, a member of
// the wrong type fails the whole record, and so does a pid other than want.
std::optional<Entry> decode(std::string_view data, int want) {
  auto doc = jsonx::Decode(data);
  if (!doc.ok()) return std::nullopt;
  jsonx::Object o = doc->AsObject();
  if (!o) return std::nullopt;
  Entry e;
  std::int64_t pid = 0;
  if (const jsonx::Value* v = o.Find("pid"); v && !v->IsNone()) {
    // The number is parsed from its literal text: in 5.0 parsing stops at the point, so end falls
    // short and the record is refused.
    const std::string* lit = v->AsNumberText();
    if (!lit) return std::nullopt;
    auto [end, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), pid);
    if (ec != std::errc() || end != lit->data() + lit->size()) return std::nullopt;
  }
  // An absent or null pid is still 0 here and so fails for any real pid.
  if (pid != want) return std::nullopt;
  e.PID = want;
  if (!decode_text(o, "start", e.Start) || !decode_text(o, "agent", e.Agent) ||
      !decode_text(o, "config_path", e.ConfigPath) || !decode_text(o, "session", e.Session) ||
      !decode_text(o, "backend", e.Backend) || !decode_text(o, "created_at", e.CreatedAt)) {
    return std::nullopt;
  }
  return e;
}

jsonx::Object encode(const Entry& e) {
  jsonx::Object o = jsonx::NewObject();
  // The order of these calls gives the order of the keys in the file.
  o.Set("pid", e.PID);
  o.Set("start", e.Start);
  o.Set("agent", e.Agent);
  o.Set("config_path", e.ConfigPath);
  o.Set("session", e.Session);
  o.Set("backend", e.Backend);
  o.Set("created_at", e.CreatedAt);
  return o;
}

// Whether pid runs as the process that wrote the record: a terminal's root runs the agent's tool,
// so only the token tells.
bool still_running(Processes& procs, const Entry& e) {
  return Lives(procs, e.PID, e.Start, Runs::AnyProgram);
}

}  // namespace

std::string Dir(const machine::Locator& loc) {
  return pathx::Join(loc.Dir(), "sessions");
}

Status Write(const machine::Locator& loc, clock::Time now, Entry& entry) {
  // Set before encoding, so the file and the caller's entry carry the same time.
  if (entry.CreatedAt.empty()) entry.CreatedAt = now.ISOMillis();
  ASSIGN_OR_RETURN(std::string text, jsonx::MarshalIndent(encode(entry)));
  return fsx::WritePrivate(record_path(loc, entry.PID), text);
}

Result<std::optional<Entry>> Read(const machine::Locator& loc, int pid) {
  auto data = fsx::ReadFile(record_path(loc, pid), fsx::kRecord);
  if (!data.ok()) {
    if (fault::Is(data.error(), fault::FromErrno(ENOENT))) return std::optional<Entry>();
    return data.error();
  }
  return decode(*data, pid);
}

Status Remove(const machine::Locator& loc, int pid, const std::string& start) {
  ASSIGN_OR_RETURN(std::optional<Entry> e, Read(loc, pid));
  // A record that does not decode comes back from Read as none, so its file stays.
  if (!e || e->Start != start) return {};
  return remove_file(record_path(loc, pid));
}

std::optional<Entry> Resolve(const machine::Locator& loc, Processes& procs, int pid) {
  auto self = procs.Info(pid);
  if (!self.ok()) return std::nullopt;
  int p = self->Parent;
  // Level 0 is the parent and level 7 the eighth ancestor: from 112 in a chain of consecutive
  // pids, 111 down to 104 are tried.
  for (int level = 0; level < 8 && p > 1; ++level) {
    auto info = procs.Info(p);
    if (!info.ok()) return std::nullopt;
    auto rec = Read(loc, p);
    // An unreadable, missing or stale record does not end the walk. A process whose Info fails
    // does, as its parent is then unknown.
    if (rec.ok() && *rec && still_running(procs, **rec)) return **rec;
    p = info->Parent;
  }
  return std::nullopt;
}

std::vector<Entry> Live(const machine::Locator& loc, Processes& procs) {
  std::vector<Entry> out;
  for (const std::string& name : list_names(Dir(loc))) {
    std::optional<int> pid = pid_of_name(name);
    if (!pid || *pid <= 0) continue;
    auto rec = Read(loc, *pid);
    if (rec.ok() && *rec && still_running(procs, **rec)) out.push_back(**rec);
  }
  // readdir gives names in no fixed order, so the sort makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.PID < b.PID; });
  return out;
}

bool Recorded(const machine::Locator& loc, Processes& procs, int pid) {
  if (pid < 1) return false;
  auto rec = Read(loc, pid);
  return rec.ok() && *rec && still_running(procs, **rec);
}

int Sweep(const machine::Locator& loc, Processes& procs) {
  const std::string dir = Dir(loc);
  int removed = 0;
  for (const std::string& name : list_names(dir)) {
    // Has to come before pid_of_name, which refuses such names and would leave the files behind.
    if (name[0] == '.' && name.ends_with(".tmp")) {
      if (::unlink(pathx::Join(dir, name).c_str()) == 0) ++removed;
      continue;
    }
    std::optional<int> pid = pid_of_name(name);
    if (!pid) continue;
    auto rec = Read(loc, *pid);
    // Without a decoded record there is no token to judge by, so the file stays. A decoded record
    // for pid 0 goes, because Lives refuses pids below 1.
    if (!rec.ok() || !*rec || still_running(procs, **rec)) continue;
    if (::unlink(pathx::Join(dir, name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace brannox::registry
