/*
 * Turns the courier's delivery state into JSON and back, and keeps it in a hidden file beside the
 * agent's config. Writing has two steps: encode makes the text, and writeState puts it in place
 * through a temporary file. Reading is forgiving: loadState and ReadHeld answer with an empty
 * result when the file is absent, unreadable or too large, and stateFrom also drops records more
 * than an hour old. RecordSession is separate from that file and enters a terminal session's root
 * process in the registry.
 */
#include "courier/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "courier/internal.h"
#include "fsx/fsx.h"
#include "pathx/pathx.h"

namespace brannox::courier {

namespace {

constexpr std::int64_t kHourMs = 3600000;

// For /p/alice.json and the suffix .courier.lock the result is /p/.alice.courier.lock. A name
// without .json is kept whole.
std::string besideConfig(const std::string& config_path, std::string_view suffix) {
  std::string base = pathx::Base(config_path);
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  return pathx::Join(pathx::Dir(config_path), "." + base + std::string(suffix));
}

// A canonical array index: "0", or digits without a leading zero, below 2^32 - 1.
std::optional<std::uint64_t> arrayIndex(std::string_view key) {
  // The limit of ten digits also keeps the sum below from overflowing, since the largest ten-digit
  // number fits easily in 64 bits.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (n >= 4294967295ULL) return std::nullopt;
  return n;
}

// What decoding a state file may hold: a full file of delivery records holds under 20 MB, and a
// file of empty objects within the byte cap would hold some 240 MB.
constexpr std::size_t kStateDecoded = 8 * fsx::kState.Max;

// The state file's object; none when it is not one or would decode beyond kStateDecoded.
std::optional<jsonx::Object> stateObject(std::string_view bytes) {
  // Measured before decoding, so that a small file which would unfold into a huge tree is turned
  // down without being built.
  if (jsonx::DecodedSize(bytes) > kStateDecoded) return std::nullopt;
  auto file = jsonx::DecodeObject(bytes);
  if (!file.ok()) return std::nullopt;
  return *file;
}

}  // namespace

std::string StatePath(const std::string& config_path) {
  return besideConfig(config_path, ".courier.state.json");
}

std::string LockPath(const std::string& config_path) {
  return besideConfig(config_path, ".courier.lock");
}

// Index keys come first, by number, and the rest follow by bytes: 2, 10, 01, a. Here 01 is no
// index because of its leading zero. Two index keys are equal in number only if they are equal as
// text, which gives std::sort the strict order it needs.
bool keyBefore(std::string_view a, std::string_view b) {
  auto ia = arrayIndex(a);
  auto ib = arrayIndex(b);
  if (ia && ib) return *ia < *ib;
  if (ia || ib) return ia.has_value();
  return a < b;  // std::string_view compares bytes as unsigned
}

// Yields 0 for a missing, non-finite or out-of-range number, since converting such a double to an
// integer is undefined. Fractions are cut towards zero: 1.9 gives 1 and -1.9 gives -1.
std::int64_t wholeNumber(const jsonx::Value& v, bool present) {
  const double x = present ? jsonx::ToNumber(v, true) : NAN;
  // 2^63 itself does not fit an int64.
  if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(std::trunc(x));
}

Result<std::string> deliveryState::encode() const {
  jsonx::Object file = jsonx::NewObject();
  // A launch time of 0 stands for none and is written as null.
  file.Set("launched_at", LaunchedAt == 0 ? jsonx::Value() : jsonx::Value(LaunchedAt));
  std::vector<std::string> keys;
  keys.reserve(Deliveries.size());
  for (const auto& [key, d] : Deliveries) keys.push_back(key);
  // Sorting makes the text depend on the records alone, not on the order in which the container
  // lists them.
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return keyBefore(a, b); });
  jsonx::Object deliveries = jsonx::NewObject();
  for (const std::string& key : keys) {
    const delivery& d = Deliveries.at(key);
    jsonx::Object rec = jsonx::NewObject();
    rec.Set("delivered_at", d.DeliveredAt);
    rec.Set("conversation_id", d.ConversationID);
    // The two optional times are left out when 0; stateFrom reads a missing one back as 0, so
    // nothing is lost.
    if (d.RemindedAt != 0) rec.Set("reminded_at", d.RemindedAt);
    if (d.PagedAt != 0) rec.Set("paged_at", d.PagedAt);
    deliveries.Set(key, rec);
  }
  file.Set("deliveries", deliveries);
  // stateFrom does not bring this part back; ReadHeld is its reader.
  if (Held) {
    jsonx::Object held = jsonx::NewObject();
    held.Set("message_id", Held->ID);
    held.Set("since", Held->Since);
    held.Set("question", Held->Question);
    if (Held->Person) held.Set("person", true);
    file.Set("held", held);
  }
  if (Typing) {
    jsonx::Object typing = jsonx::NewObject();
    typing.Set("line", Typing->Line);
    typing.Set("conversation_id", Typing->ConversationID);
    jsonx::List messages;
    for (const typingRecord::message& m : Typing->Messages) {
      jsonx::Object rec = jsonx::NewObject();
      rec.Set("id", m.ID);
      rec.Set("sender", m.Sender);
      messages.push_back(rec);
    }
    typing.Set("messages", messages);
    typing.Set("at", Typing->At);
    file.Set("typing", typing);
  }
  return jsonx::Encode(file, "");
}

deliveryState loadState(const std::string& path, std::int64_t now_ms) {
  auto bytes = fsx::ReadFile(path, fsx::kState);
  if (!bytes.ok()) return {};
  return stateFrom(*bytes, now_ms);
}

deliveryState stateFrom(std::string_view bytes, std::int64_t now_ms) {
  deliveryState st;
  auto file = stateObject(bytes);
  if (!file) return st;
  auto [launched, has_launched] = file->Get("launched_at");
  st.LaunchedAt = wholeNumber(launched, has_launched);
  jsonx::Object deliveries = file->ObjectAt("deliveries");
  for (const auto& [key, value] : deliveries) {
    jsonx::Object rec = value.AsObject();
    if (!rec) continue;
    auto [at, has_at] = rec.Get("delivered_at");
    delivery d;
    d.DeliveredAt = wholeNumber(at, has_at);
    // With now_ms at 10000000 the limit is 6400000: a delivery at that time stays, one at 6399999
    // is dropped. A record without a usable time counts as 0 and so falls out as old.
    if (d.DeliveredAt < now_ms - kHourMs) continue;
    d.ConversationID = rec.Get("conversation_id").first;
    auto [reminded, has_reminded] = rec.Get("reminded_at");
    d.RemindedAt = wholeNumber(reminded, has_reminded);
    auto [paged, has_paged] = rec.Get("paged_at");
    d.PagedAt = wholeNumber(paged, has_paged);
    st.Deliveries[key] = std::move(d);
  }
  if (jsonx::Object typing = file->ObjectAt("typing")) {
    auto [at, has_at] = typing.Get("at");
    const jsonx::Value line = typing.Get("line").first;
    // Kept in a named value because AsList hands out a pointer, which must not outlast what it
    // points into.
    const jsonx::Value listed = typing.Get("messages").first;
    const jsonx::List* messages = listed.AsList();
    typingRecord t{.Line = line.AsString() ? *line.AsString() : std::string(),
                   .ConversationID = typing.Get("conversation_id").first,
                   .At = wholeNumber(at, has_at)};
    for (const jsonx::Value& v : messages ? *messages : jsonx::List()) {
      if (jsonx::Object m = v.AsObject()) t.Messages.push_back({m.Get("id").first, m.Get("sender").first});
    }
    // A typing record is restored only with a line, at least one message object and a time within
    // the last hour; otherwise the state has none.
    if (!t.Line.empty() && !t.Messages.empty() && t.At >= now_ms - kHourMs) st.Typing = std::move(t);
  }
  return st;
}

// The new content is written to a temporary file first, and the real path is touched only by the
// final replace, so a failed write leaves the old state as it was. The temporary file lies in the
// same folder, hence on the same file system.
Status writeState(const std::string& path, std::string_view bytes) {
  const std::string folder = pathx::Dir(path), base = pathx::Base(path);
  const long pid = static_cast<long>(::getpid());
  std::string tmp;
  int fd = -1;
  Err create_err;
  // O_EXCL refuses a name that exists, such as a leftover of an earlier process with the same id,
  // and the next number is tried. Any other error ends the search at once; after nine taken names
  // the last error is returned.
  for (int n = 0; n < 9; ++n) {
    tmp = pathx::Join(folder, fmt::format(".{}.{}.{}.tmp", base, pid, n));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) break;
    create_err = fault::PathErr("open", tmp, errno);
    if (errno != EEXIST) return create_err;
  }
  if (fd < 0) return create_err;
  Status st = fsx::WriteAll(fd, bytes, tmp);
  // The file is closed even after a failed write, but a close error is reported only if nothing
  // failed before it.
  if (::close(fd) != 0 && st.ok()) st = fault::PathErr("close", tmp, errno);
  if (st.ok()) st = fsx::Replace(tmp, path);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// Reads the file afresh and applies no age limit, unlike stateFrom. The two flags count as set
// only when they are the JSON value true.
std::optional<Held> ReadHeld(const std::string& config_path) {
  auto bytes = fsx::ReadFile(StatePath(config_path), fsx::kState);
  if (!bytes.ok()) return std::nullopt;
  auto file = stateObject(*bytes);
  if (!file) return std::nullopt;
  jsonx::Object held = file->ObjectAt("held");
  if (!held) return std::nullopt;
  Held h;
  h.ID = held.Get("message_id").first;
  auto [since, has_since] = held.Get("since");
  h.Since = wholeNumber(since, has_since);
  const jsonx::Value question = held.Get("question").first;
  h.Question = question.AsBool() && *question.AsBool();
  const jsonx::Value person = held.Get("person").first;
  h.Person = person.AsBool() && *person.AsBool();
  return h;
}

Result<registry::Entry> RecordSession(const ctx::Ctx& c, term::Backend& backend, const machine::Locator& loc,
                                      registry::Processes& procs, const std::string& agent,
                                      const std::string& config_path, const std::string& session,
                                      clock::Time now) {
  // Keeps the kind of a cause that has one. A bare system error gets a kind here: not found for
  // ENOENT, permission denied for anything else.
  auto failed = [&](const Err& cause) -> Err {
    fault::Kind kind = fault::KindOf(cause);
    if (kind == fault::KindNone) {
      kind = fault::Is(cause, fault::Err(fault::Errno(ENOENT))) ? fault::KindNotFound
                                                                : fault::KindPermissionDenied;
    }
    return fault::New(kind, "record session", session,
                      "could not record session " + session + " (" + fault::PathCauseText(cause) +
                          ") — a tool started in it will ask which agent it is",
                      cause);
  };
  // The registry is written last, so a failed lookup of the process leaves no entry behind. The
  // start time is stored with the process id because the system reuses ids.
  auto pid = backend.RootPID(c, session);
  if (!pid.ok()) return failed(pid.error());
  auto info = procs.Info(*pid);
  if (!info.ok()) return failed(info.error());
  registry::Entry entry;
  entry.PID = *pid;
  entry.Start = info->Start;
  entry.Agent = agent;
  entry.ConfigPath = config_path;
  entry.Session = session;
  entry.Backend = backend.Kind();
  if (Status st = registry::Write(loc, now, entry); !st.ok()) return failed(st.error());
  return entry;
}

}  // namespace brannox::courier
