// Reading Codex's session rollout files: finding the files, walking their lines from the end, and
// the record rules that tie a typed pointer to the turn that received it. The files are another
// program's, written while we read them: every read is capped, and anything not as expected is a
// reason, never a guess at the permissions.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "courier/codexmon.h"
#include "pathx/pathx.h"

namespace brannox::courier {

namespace {

std::string reason(std::string_view r) {
  return std::string(r);
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Up to n bytes at off; 0 at the end of the file, -1 on an error.
ssize_t readAt(int fd, char* buf, std::size_t n, std::int64_t off) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, off);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Exactly n bytes at off; false on an error or a short read (the file shrank under us).
bool readFullAt(int fd, char* buf, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = readAt(fd, buf + got, n - got, off + static_cast<std::int64_t>(got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// --- members read as a fixed record's fields: absent or null is the zero value, another kind of
// value fails the decode ---

bool textField(const jsonx::Object& o, std::string_view key, std::string& out, bool* present = nullptr) {
  out.clear();
  if (present) *present = false;
  const jsonx::Value* v = o ? o.Find(key) : nullptr;
  if (!v || v->IsNone()) return true;
  const std::string* s = v->AsString();
  if (!s) return false;
  out = *s;
  if (present) *present = true;
  return true;
}

bool objectField(const jsonx::Object& o, std::string_view key, jsonx::Object& out) {
  out = jsonx::Object();
  const jsonx::Value* v = o ? o.Find(key) : nullptr;
  if (!v || v->IsNone()) return true;
  if (v->kind() != jsonx::Kind::Object) return false;
  out = v->AsObject();
  return true;
}

bool flagField(const jsonx::Object& o, std::string_view key, std::optional<bool>& out) {
  out.reset();
  const jsonx::Value* v = o ? o.Find(key) : nullptr;
  if (!v || v->IsNone()) return true;
  const bool* b = v->AsBool();
  if (!b) return false;
  out = *b;
  return true;
}

// A value decoded as an object: null is an empty one (absent handle), another kind fails.
bool asObject(const jsonx::Value& v, jsonx::Object& out) {
  out = jsonx::Object();
  if (v.IsNone()) return true;
  if (v.kind() != jsonx::Kind::Object) return false;
  out = v.AsObject();
  return true;
}

// One line of a rollout file.
struct rolloutRecord {
  std::optional<clock::Time> At;  // none: missing or not RFC 3339
  std::string Type;
  jsonx::Value Payload;
  bool HasPayload = false;  // present and not null
  jsonx::Value Metadata;
};

// False when the line is not a JSON object of the record form.
bool decodeRecord(std::string_view line, rolloutRecord& r) {
  auto v = jsonx::Decode(line);
  if (!v.ok() || v->kind() != jsonx::Kind::Object) return false;
  jsonx::Object o = v->AsObject();
  std::string stamp;
  if (!textField(o, "timestamp", stamp) || !textField(o, "type", r.Type)) return false;
  if (!stamp.empty()) {
    auto t = clock::ParseRFC3339(stamp);
    if (t.ok()) r.At = *t;
  }
  if (const jsonx::Value* p = o.Find("payload"); p && !p->IsNone()) {
    r.Payload = *p;
    r.HasPayload = true;
  }
  if (const jsonx::Value* m = o.Find("metadata")) r.Metadata = *m;
  return true;
}

enum class contentMatch { none, found, bad };

// Whether content, a list of {type, text} items, carries the pointer in an item of the wanted type.
// The pointer in an item of another type means the format changed under us.
contentMatch codexContentHasPointer(const jsonx::Value* content, std::string_view wanted,
                                    const std::string& pointer) {
  if (!content) return contentMatch::bad;
  const jsonx::List* items = content->AsList();
  if (!items) return contentMatch::bad;
  bool found = false;
  for (const jsonx::Value& item : *items) {
    jsonx::Object o;
    if (!asObject(item, o)) return contentMatch::bad;
    std::string type, text;
    bool has_text = false;
    if (!textField(o, "type", type) || !textField(o, "text", text, &has_text)) return contentMatch::bad;
    bool carries = text.find(pointer) != std::string::npos;
    if (type == wanted) {
      if (!has_text) return contentMatch::bad;
      found = found || carries;
    } else if (carries) {
      return contentMatch::bad;
    }
  }
  return found ? contentMatch::found : contentMatch::none;
}

// A turn id, or a reason; both empty when the line is not the message looked for.
struct turnOf {
  std::string id;
  std::string reason;
};

turnOf missing() {
  return {.id = {}, .reason = reason(kReasonMissing)};
}

// What a message rule returns when its content does not carry the pointer: not this message, or
// the format changed. None when it carries it.
std::optional<turnOf> unlessPointer(const jsonx::Value* content, std::string_view wanted,
                                    const std::string& pointer) {
  switch (codexContentHasPointer(content, wanted, pointer)) {
    case contentMatch::bad:
      return missing();
    case contentMatch::none:
      return turnOf{};
    case contentMatch::found:
      break;
  }
  return std::nullopt;
}

// The user's message as an event: {type "item_completed", turn_id, item {type "UserMessage", content}}.
turnOf codexUserEvent(const jsonx::Value& payload, const std::string& pointer) {
  jsonx::Object p, item;
  std::string type, turn, item_type;
  if (!asObject(payload, p) || !textField(p, "type", type) || !textField(p, "turn_id", turn) ||
      !objectField(p, "item", item) || !textField(item, "type", item_type)) {
    return missing();
  }
  if (type != "item_completed" || item_type != "UserMessage") return {};
  if (auto other = unlessPointer(item ? item.Find("content") : nullptr, "text", pointer)) return *other;
  if (turn.empty()) return missing();
  return {.id = turn, .reason = {}};
}

// metadata.retained_source.id.turn_id of a metadata object: when retained_source is there, its
// turn id must be too, and agree with the one gathered so far.
bool gatherRetained(const jsonx::Object& metadata, std::string& gathered) {
  jsonx::Object src, id;
  if (!objectField(metadata, "retained_source", src)) return false;
  if (!src) return true;
  std::string turn;
  if (!objectField(src, "id", id) || !id || !textField(id, "turn_id", turn) || turn.empty()) return false;
  if (!gathered.empty() && gathered != turn) return false;
  gathered = turn;
  return true;
}

// The user's message as a response item. saved is the turn id of the event line that followed it.
turnOf codexUserResponse(const rolloutRecord& r, const std::string& saved, const std::string& pointer) {
  jsonx::Object p, passthrough, metadata;
  std::string type, role;
  if (!asObject(r.Payload, p) || !textField(p, "type", type) || !textField(p, "role", role) ||
      !objectField(p, "internal_chat_message_metadata_passthrough", passthrough) ||
      !objectField(p, "metadata", metadata)) {
    return missing();
  }
  // The assistant quoting the pointer later is not the turn that received it.
  if (!role.empty() && role != "user") return {};
  if (role.empty() && type != "message") return {};
  if (auto other = unlessPointer(p.Find("content"), "input_text", pointer)) return *other;
  if (type != "message" || role != "user") return missing();

  std::string gathered;
  if (passthrough) {
    if (!textField(passthrough, "turn_id", gathered) || gathered.empty()) return missing();
  }
  if (!gatherRetained(metadata, gathered)) return missing();
  jsonx::Object record_metadata;
  if (!asObject(r.Metadata, record_metadata) || !gatherRetained(record_metadata, gathered)) return missing();
  if (!saved.empty()) {
    if (gathered.empty()) gathered = saved;
    if (gathered != saved) return missing();
  }
  if (gathered.empty()) return missing();
  return {.id = gathered, .reason = {}};
}

// The permissions of a turn_context payload. An unknown value is a reason, never a drift.
std::optional<codexPermissions> decodeCodexPermissions(const jsonx::Value& payload) {
  jsonx::Object p, sandbox;
  codexPermissions out;
  std::optional<bool> network;
  if (!asObject(payload, p) || !textField(p, "turn_id", out.TurnID) || out.TurnID.empty() ||
      !textField(p, "approval_policy", out.Approval) || !objectField(p, "sandbox_policy", sandbox) ||
      !textField(sandbox, "type", out.Sandbox) || !flagField(sandbox, "network_access", network)) {
    return std::nullopt;
  }
  const std::string& a = out.Approval;
  if (a != "never" && a != "on-failure" && a != "on-request" && a != "untrusted") return std::nullopt;
  if (out.Sandbox == "danger-full-access") {
    out.Network = network.value_or(true);
  } else if (out.Sandbox == "read-only" || out.Sandbox == "workspace-write") {
    if (!network) return std::nullopt;
    out.Network = *network;
  } else {
    return std::nullopt;
  }
  return out;
}

// Whether a session_meta source names a sub-agent's session; none when it names no known kind.
std::optional<bool> subagentSource(const jsonx::Value& payload) {
  jsonx::Object p;
  if (!asObject(payload, p) || !p) return std::nullopt;
  const jsonx::Value* src = p.Find("source");
  if (!src) return std::nullopt;
  if (const std::string* s = src->AsString()) {
    if (*s == "cli" || *s == "exec" || *s == "vscode") return false;
    if (*s == "subagent") return true;
    return std::nullopt;
  }
  if (src->kind() == jsonx::Kind::Object) {
    const jsonx::Value* sub = src->AsObject().Find("subagent");
    if (sub && !sub->IsNone()) return true;
  }
  return std::nullopt;
}

}  // namespace

clock::Duration receiptWindow(double seconds) {
  constexpr double kMaxSeconds = 9223372036;
  if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 240;
  seconds = std::min(seconds, kMaxSeconds);
  return clock::Duration(static_cast<std::int64_t>(seconds * 1e9));
}

std::string walkCodexRollout(const ctx::Ctx& c, fsx::File& f, std::int64_t& budget,
                             const rolloutVisitor& visit, std::size_t block) {
  struct stat st;
  if (::fstat(f.Fd(), &st) != 0) return reason(kReasonUnreadable);
  // The size when the walk starts: what Codex appends meanwhile is past the end we read from.
  std::int64_t pos = st.st_size;
  // Pieces of a line that began in an earlier block, in the order read (the line's end first).
  std::vector<std::string> pending;
  std::size_t pending_size = 0;
  std::string buf;
  // head, then the pending pieces: one whole line.
  auto line = [&](std::string_view head) {
    if (pending.empty()) return blank(head) || visit(head);
    std::size_t total = head.size();
    for (const std::string& piece : pending) total += piece.size();
    std::string whole;
    whole.reserve(total);
    whole += head;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) whole += *it;
    pending.clear();
    pending_size = 0;
    return blank(whole) || visit(whole);
  };
  // A line over the cap ends the walk as an unparseable one does, before it is put together.
  auto overlong = [&](std::size_t more) { return pending_size + more > kRolloutLine; };
  while (pos > 0) {
    if (c->Done()) return reason(kReasonCanceled);
    if (budget <= 0) return reason(kReasonCap);
    auto n =
        static_cast<std::size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(block), budget, pos}));
    pos -= static_cast<std::int64_t>(n);
    buf.resize(n);
    if (!readFullAt(f.Fd(), buf.data(), n, pos)) return reason(kReasonUnreadable);
    budget -= static_cast<std::int64_t>(n);
    std::string_view view(buf);
    std::size_t end = n;
    while (end > 0) {
      const void* hit = ::memrchr(buf.data(), '\n', end);
      if (!hit) break;
      auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      std::string_view head = view.substr(lf + 1, end - lf - 1);
      if (overlong(head.size())) return reason(kReasonUnparseable);
      if (!line(head)) return {};
      end = lf;
    }
    if (end > 0) {
      if (overlong(end)) return reason(kReasonUnparseable);
      pending.emplace_back(view.substr(0, end));
      pending_size += end;
    }
  }
  if (!pending.empty()) line({});
  return {};
}

rolloutHead codexRolloutSubagent(const ctx::Ctx& c, fsx::File& f, std::int64_t& budget, std::size_t block) {
  std::string first;
  std::string buf(block, '\0');
  std::int64_t off = 0;
  for (;;) {
    if (c->Done()) return {.Subagent = false, .Reason = reason(kReasonCanceled)};
    if (budget <= 0) return {.Subagent = false, .Reason = reason(kReasonCap)};
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), budget));
    ssize_t r = readAt(f.Fd(), buf.data(), want, off);
    if (r < 0) return {.Subagent = false, .Reason = reason(kReasonUnreadable)};
    if (r == 0) break;
    budget -= r;
    off += r;
    std::string_view got(buf.data(), static_cast<std::size_t>(r));
    std::size_t lf = got.find('\n');
    std::string_view piece = got.substr(0, lf);
    if (first.size() + piece.size() > kRolloutLine)
      return {.Subagent = false, .Reason = reason(kReasonUnparseable)};
    first.append(piece);
    if (lf != std::string_view::npos) break;
  }
  rolloutRecord rec;
  if (!decodeRecord(first, rec)) return {.Subagent = false, .Reason = reason(kReasonUnparseable)};
  if (rec.Type == "session_meta") {
    auto sub = subagentSource(rec.Payload);
    if (!sub) return {.Subagent = false, .Reason = reason(kReasonMissing)};
    return {.Subagent = *sub, .Reason = {}};
  }
  if (rec.Type == "event_msg" || rec.Type == "turn_context" || rec.Type == "response_item") return {};
  return {.Subagent = false, .Reason = reason(kReasonMissing)};
}

codexFinding readCodexPermissions(const ctx::Ctx& c, fsx::File& f, const codexScan& s, std::int64_t& budget,
                                  std::size_t block) {
  rolloutHead head = codexRolloutSubagent(c, f, budget, block);
  if (!head.Reason.empty()) return {.Turns = {}, .Reason = head.Reason};
  if (head.Subagent) return {};

  const std::string cwd = pathx::Clean(s.Cwd);
  std::string saved;                 // the turn id of the event on the line after this one
  std::vector<std::string> waiting;  // turns of user messages with the pointer, awaiting their settings
  codexFinding out;
  auto fail = [&](std::string_view r) {
    out.Reason = reason(r);
    return false;
  };
  auto visit = [&](std::string_view text) {
    rolloutRecord r;
    if (!decodeRecord(text, r)) return fail(kReasonUnparseable);
    if (!r.At || r.Type.empty() || !r.HasPayload) return fail(kReasonMissing);
    const std::string turn = std::exchange(saved, {});
    const bool in_window = !r.At->Before(s.At) && !r.At->After(s.Deadline);

    if (r.Type == "turn_context" && !waiting.empty()) {
      jsonx::Object p;
      std::string id, turn_cwd;
      if (!asObject(r.Payload, p) || !textField(p, "turn_id", id) || !textField(p, "cwd", turn_cwd) ||
          id.empty()) {
        return fail(kReasonMissing);
      }
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (*it != id) {
          ++it;
          continue;
        }
        if (turn_cwd.empty()) return fail(kReasonMissing);
        if (pathx::Clean(turn_cwd) == cwd) {
          auto perms = decodeCodexPermissions(r.Payload);
          if (!perms) return fail(kReasonMissing);
          out.Turns.push_back(*perms);
          if (out.Turns.size() >= 2) return fail(kReasonTwo);
        }
        it = waiting.erase(it);
      }
    } else if (r.Type == "event_msg" && in_window) {
      turnOf got = codexUserEvent(r.Payload, s.Pointer);
      if (!got.reason.empty()) return fail(got.reason);
      saved = got.id;
    } else if (r.Type == "response_item" && in_window) {
      turnOf got = codexUserResponse(r, turn, s.Pointer);
      if (!got.reason.empty()) return fail(got.reason);
      if (!got.id.empty()) waiting.push_back(got.id);
    }
    // Older than the pointer: nothing before this line can be its turn.
    return !(r.At->Before(s.At) && waiting.empty());
  };
  std::string walked = walkCodexRollout(c, f, budget, visit, block);
  if (!out.Reason.empty()) return {.Turns = {}, .Reason = out.Reason};
  if (!walked.empty()) return {.Turns = {}, .Reason = walked};
  if (!waiting.empty()) return {.Turns = {}, .Reason = reason(kReasonMissing)};
  return out;
}

std::string codexRolloutPaths(const ctx::Ctx& c, const std::string& folder, clock::Time at,
                              std::vector<std::string>& out) {
  out.clear();
  std::vector<std::string> folders{folder};
  while (!folders.empty()) {
    if (c->Done()) return reason(kReasonCanceled);
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    // Below the sessions folder a link is never followed, so a loop of links cannot trap the walk.
    const int nofollow = dir == folder ? 0 : O_NOFOLLOW;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    if (fd < 0) return reason(kReasonUnreadable);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return reason(kReasonUnreadable);
    }
    bool failed = false;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        failed = errno != 0;
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        failed = true;
        break;
      }
      std::string path = pathx::Join(dir, name);
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(path));
        continue;
      }
      if (!S_ISREG(st.st_mode) || name.size() < 14 || !name.starts_with("rollout-") ||
          !name.ends_with(".jsonl")) {
        continue;
      }
      if (clock::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Before(at)) continue;
      out.push_back(std::move(path));
    }
    ::closedir(d);
    if (failed) return reason(kReasonUnreadable);
  }
  std::sort(out.begin(), out.end());
  return {};
}

codexFinding findCodexPermissions(const ctx::Ctx& c, const codexScan& s) {
  auto fail = [](std::string_view r) { return codexFinding{.Turns = {}, .Reason = reason(r)}; };
  if (c->Done()) return fail(kReasonCanceled);
  if (s.Home.empty() || s.Cwd.empty() || s.Pointer.empty() || s.At.IsZero() || s.Deadline.Before(s.At)) {
    return fail(kReasonMissing);
  }
  const std::string folder = pathx::Join(s.Home, ".codex", "sessions");
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return fail(errno == ENOENT ? kReasonNoSessions : kReasonUnreadable);
  if (!S_ISDIR(st.st_mode)) return fail(kReasonUnreadable);

  std::vector<std::string> paths;
  if (std::string r = codexRolloutPaths(c, folder, s.At, paths); !r.empty()) return fail(r);
  std::int64_t budget = kRolloutBudget;
  codexFinding all;
  for (const std::string& path : paths) {
    // The safe open: a FIFO or device put in a file's place is refused, never waited on.
    auto f = fsx::OpenRead(path);
    if (!f.ok()) return fail(kReasonUnreadable);
    codexFinding got = readCodexPermissions(c, *f, s, budget);
    if (!got.Reason.empty()) return got;
    all.Turns.insert(all.Turns.end(), got.Turns.begin(), got.Turns.end());
    if (all.Turns.size() >= 2) return fail(kReasonTwo);
  }
  if (all.Turns.empty()) return fail(kReasonNoTurn);
  return all;
}

}  // namespace brannox::courier
