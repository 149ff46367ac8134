/*
 * Keeps claims as small JSON files, one folder per agent, so that the disk rather than memory
 * decides between processes. ClaimMessage first sweeps, then checks the conversation's file, then
 * tries to publish the message's file; winning it also records the conversation. When a file is
 * already there, read() loads it, and mine() and held_by_other() sort it into ours, held or stale.
 * Stale files are cleared and the publish is tried once more. The one piece of changing state in
 * memory is the time of the last sweep, guarded by mu_.
 */
#include "claims/claims.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "fsx/fsx.h"
#include "pathx/pathx.h"
#include "registry/processes.h"
#include "uni/utf8.h"

namespace brannox::claims {

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(600);
// Ages come from the file's modification time. Up to and including 24 h a file stays without being
// read; from there to just under 7 days it stays while its process lives; at 7 days it goes even
// if the process lives.
constexpr auto kKeepAlways = std::chrono::hours(24);
constexpr auto kKeepAtMost = std::chrono::hours(24 * 7);

bool plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// 0 means "no usable pid", and callers treat such a claim as held by nobody. The whole text must
// parse: 12.5 stops at the "." and gives 0, as do -3 and 2147483648, which lies one above the
// range.
int pid_of(const jsonx::Value* v) {
  if (!v || !v->AsNumberText()) return 0;
  std::string_view s = *v->AsNumberText();
  std::int64_t n = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
  return n >= 1 && n <= 2147483647 ? static_cast<int>(n) : 0;
}

// The names are gathered before the caller deletes anything, so the folder does not change under
// readdir by the caller's own hand. A folder that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir, bool& ok) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  ok = d != nullptr;
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string SafeComponent(std::string_view text) {
  std::string out;
  // Starts true so that empty text also gets the "_" prefix. ".." becomes "_..", which no longer
  // names the parent folder, while "../x" becomes ".._x" and needs no prefix.
  bool dots_only = true;
  for (std::size_t i = 0; i < text.size();) {
    if (plain(text[i])) {
      dots_only = dots_only && text[i] == '.';
      out += text[i++];
      continue;
    }
    // One "_" per character; a byte that starts no valid sequence counts as one character.
    i += uni::DecodeRune(text, i).width;
    out += '_';
    dots_only = false;
  }
  if (dots_only) out.insert(out.begin(), '_');
  return out;
}

// A file can be read without being decoded. ClaimMessage depends on the difference: with bytes in
// hand it can remove a stale file by comparison, without them it cannot.
struct Claims::Claim {
  bool read = false;     // the file's bytes were read
  bool decoded = false;  // and they hold a JSON object
  std::string bytes;
  int pid = 0;
  jsonx::Value session;  // null when absent
};

Claims::Claims(Options o)
    : root_(std::move(o.Root)),
      session_id_(std::move(o.SessionID)),
      pid_(o.PID),
      start_(std::move(o.Start)),
      alive_(o.Alive ? std::move(o.Alive) : lockfile::AliveFunc([](int p, std::string_view record) {
        registry::SystemProcesses procs;
        // The start token taken from the claim's own bytes tells its writer apart from a later
        // process that was given the same pid.
        return registry::Lives(procs, p, lockfile::StartOf(record));
      })),
      now_(o.Now ? std::move(o.Now) : lockfile::NowFunc([] { return clock::System().Now(); })) {}

std::shared_ptr<Claims> New(const machine::Locator& loc, std::string session_id, int pid,
                            lockfile::NowFunc now) {
  registry::SystemProcesses procs;
  // A failed Check leaves Root empty, which makes the claim methods grant everything and touch no
  // files.
  return std::make_shared<Claims>(Options{.Root = loc.Check().ok() ? loc.Dir() + "/claims" : std::string(),
                                          .SessionID = std::move(session_id),
                                          .PID = pid,
                                          .Start = registry::WriterToken(procs, pid),
                                          .Now = std::move(now)});
}

Claims::Claim Claims::read(const std::string& path) const {
  Claim c;
  auto bytes = fsx::ReadFile(path, fsx::kRecord);
  if (!bytes.ok()) return c;
  c.read = true;
  c.bytes = std::move(*bytes);
  auto obj = jsonx::DecodeObject(c.bytes);
  if (!obj.ok()) return c;
  c.decoded = true;
  c.pid = pid_of(obj->Find("pid"));
  if (const jsonx::Value* s = obj->Find("session_id")) c.session = *s;
  return c;
}

// Compares the session alone, not the pid, so a session that comes back as another process keeps
// its claims.
bool Claims::mine(const Claim& c) const {
  return c.decoded && c.session.AsString() && *c.session.AsString() == session_id_;
}

// The liveness test comes last, so it runs just for a decoded claim of another session with a
// usable pid. Everything that fails here is free to be taken over.
bool Claims::held_by_other(const Claim& c) const {
  return c.decoded && !mine(c) && c.pid != 0 && alive_(c.pid, c.bytes);
}

std::string Claims::agent_dir(std::string_view agent) const {
  return pathx::Join(root_, SafeComponent(agent));
}

// The id is turned to text first, so the number 12345 and the text "12345" name the same file.
std::string Claims::message_path(std::string_view agent, const jsonx::Value& id) const {
  return pathx::Join(agent_dir(agent), "message-" + SafeComponent(jsonx::ToString(id)) + ".json");
}

std::string Claims::conversation_path(std::string_view agent, const jsonx::Value& id) const {
  return pathx::Join(agent_dir(agent), "conversation-" + SafeComponent(jsonx::ToString(id)) + ".json");
}

bool Claims::ClaimMessage(std::string_view agent, const jsonx::Value& message_id,
                          const jsonx::Value& conversation_id) {
  if (root_.empty()) return true;
  sweep(agent);
  // Checked before publishing, so a message refused for its conversation leaves no claim file
  // behind.
  if (held_by_other(read(conversation_path(agent, conversation_id)))) return false;

  jsonx::Object rec = jsonx::NewObject();
  rec.Set("pid", pid_);
  rec.Set("session_id", session_id_);
  rec.Set("conversation_id", conversation_id);
  rec.Set("at", now_().ISOMillis());
  if (!start_.empty()) rec.Set("start", start_);
  auto record = jsonx::Encode(rec, "");
  if (!record.ok()) return true;

  std::string path = message_path(agent, message_id);
  // Two rounds: the first may meet a stale file and remove it, the second then publishes in its
  // place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Three outcomes: an error grants the message, true means this call created the file, false
    // means a file was already there.
    auto published = lockfile::Publish(path, *record, 0600);
    if (!published.ok()) return true;
    if (*published) {
      ClaimConversation(agent, conversation_id);
      return true;
    }
    Claim c = read(path);
    if (mine(c)) return true;
    if (held_by_other(c)) return false;
    // Stale. Whatever bytes were read are removed only while unchanged, so a claim that another
    // claimer wrote meanwhile (after removing the same stale one) survives.
    if (c.read) {
      (void)lockfile::RemoveIfUnchanged(path, c.bytes);
    } else {
      // With no bytes to compare, the entry itself goes. lstat and unlink both act on a link, not
      // on what it points to.
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) ::unlink(path.c_str());
    }
  }
  return false;
}

void Claims::ClaimConversation(std::string_view agent, const jsonx::Value& conversation_id) {
  if (root_.empty()) return;
  std::string path = conversation_path(agent, conversation_id);
  // The session's own claim passes this test and is rewritten with the current pid and time.
  if (held_by_other(read(path))) return;
  jsonx::Object rec = jsonx::NewObject();
  rec.Set("pid", pid_);
  rec.Set("session_id", session_id_);
  rec.Set("at", now_().ISOMillis());
  if (!start_.empty()) rec.Set("start", start_);
  if (auto text = jsonx::Encode(rec, ""); text.ok()) (void)fsx::WritePrivate(path, *text);
}

void Claims::ReleaseMessage(std::string_view agent, const jsonx::Value& message_id) {
  if (root_.empty()) return;
  ::unlink(message_path(agent, message_id).c_str());
}

void Claims::ReleaseConversation(std::string_view agent, const jsonx::Value& conversation_id) {
  if (root_.empty()) return;
  std::string path = conversation_path(agent, conversation_id);
  if (mine(read(path))) ::unlink(path.c_str());
}

Owner Claims::ConversationOwner(std::string_view agent, const jsonx::Value& conversation_id) {
  Owner o;
  if (root_.empty()) return o;
  Claim c = read(conversation_path(agent, conversation_id));
  // Liveness is asked even for this session's own claim, so one left by its dead earlier process
  // is not Found, and Mine stays false.
  if (!c.decoded || c.pid == 0 || !alive_(c.pid, c.bytes)) return o;
  o.PID = c.pid;
  o.Session = c.session;
  o.Mine = mine(c);
  o.Found = true;
  return o;
}

void Claims::sweep(std::string_view agent) {
  clock::Time t;
  {
    // The time is stored before any file work and the lock ends with this block, so other tasks
    // skip the sweep instead of waiting for it.
    syncx::Lock lock(mu_);
    t = now_();
    // One time serves all agents: a sweep of one agent's folder also puts off the others for 600
    // s.
    if (!last_sweep_.IsZero() && t.Sub(last_sweep_) < kSweepEvery) return;
    last_sweep_ = t;
  }
  std::string dir = agent_dir(agent);
  bool listed = false;
  for (const std::string& name : entries(dir, listed)) {
    std::string path = pathx::Join(dir, name);
    struct stat st;
    // The entry may have gone since it was listed, for example through another process's sweep.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto age = t.Sub(clock::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    // A claim dated ahead, even past the clock's range, counts as young: the files' times and
    // an injected clock need not agree, and such a claim only holds anything while its process lives.
    if (age <= kKeepAlways) continue;
    if (age < kKeepAtMost) {
      Claim c = read(path);
      if (c.decoded && c.pid != 0 && alive_(c.pid, c.bytes)) continue;
    }
    ::unlink(path.c_str());
  }
}

}  // namespace brannox::claims
