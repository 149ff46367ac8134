// The leader file: its name, its record and how it is read back; the random texts of a leader.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>

#include "fsx/fsx.h"
#include "leader/internal.h"
#include "registry/processes.h"

namespace brannox::leader {
namespace {

std::string hexOf(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

}  // namespace

std::string FileName(std::string_view origin) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(origin.data()), origin.size(), digest);
  // The digest gives 40 hex digits, of which the name keeps the first 10.
  return "socket-leader-" + hexOf(digest, SHA_DIGEST_LENGTH).substr(0, 10) + ".json";
}

std::string Origin(const agentcfg::Config& cfg) {
  return cfg.Host();
}

// Returns the member as a whole number from 1 to 2147483647, and 0 for everything else, so callers
// need only test for 0. A missing member, a string, 12.5, 1e3 and -5 all give 0.
int positive(const jsonx::Object& o, std::string_view key) {
  const jsonx::Value* v = o.Find(key);
  if (!v) return 0;
  const std::string* text = v->AsNumberText();
  // Ten digits are enough for 2147483647 and keep n far from overflowing 64 bits; 2147483648
  // passes here and is turned down by the range check at the end.
  if (!text || text->empty() || text->size() > 10) return 0;
  std::int64_t n = 0;
  for (char ch : *text) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n >= 1 && n <= 2147483647 ? static_cast<int>(n) : 0;
}

// Only data that is not a JSON object gives nullopt. Missing or mistyped members come back as 0 or
// empty text, so a caller has to check the pid itself.
std::optional<leaderFile> parseLeaderFile(std::string_view data) {
  auto o = jsonx::DecodeObject(data);
  if (!o.ok()) return std::nullopt;
  leaderFile f;
  f.record.pid = positive(*o, "pid");
  f.record.port = positive(*o, "port");
  f.record.cookie = o->String("cookie");
  f.record.start = o->String("start");
  f.startedAt = o->String("started_at");
  return f;
}

Result<std::string> encodeRecord(int pid, int port, std::string_view cookie, std::string_view origin,
                                 std::string_view started_at, std::string_view start) {
  jsonx::Object o = jsonx::NewObject();
  o.Set("pid", pid);
  o.Set("port", port);
  o.Set("cookie", cookie);
  o.Set("origin", origin);
  o.Set("started_at", started_at);
  // Left out when empty, so a record without a start token has no such member and reads back with
  // an empty start.
  if (!start.empty()) o.Set("start", start);
  return jsonx::Encode(o, "");
}

bool leaderLives(const leaderRecord& r) {
  registry::SystemProcesses procs;
  return registry::Lives(procs, r.pid, r.start);
}

// An unreadable file, junk, a record without a usable pid and a holder that no longer lives all
// give the same empty Holder. Found says nothing about the port, which may still be 0.
Holder Current(const machine::Locator& loc, std::string_view origin) {
  auto data = fsx::ReadOwnFile(loc.Dir() + "/" + FileName(origin), fsx::kRecord);
  if (!data.ok()) return {};
  auto f = parseLeaderFile(*data);
  if (!f || f->record.pid == 0 || !leaderLives(f->record)) return {};
  return {.PID = f->record.pid, .Port = f->record.port, .StartedAt = f->startedAt, .Found = true};
}

Result<std::string> newCookie() {
  unsigned char buf[24];
  // The result is checked before buf is used, so unfilled bytes never become a cookie. On success
  // 24 bytes give 48 hex digits.
  if (RAND_bytes(buf, sizeof buf) != 1) return fault::Plain("the system's random source failed");
  return hexOf(buf, sizeof buf);
}

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) == 1) return hexOf(buf.data(), n);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{:x}", static_cast<std::uint64_t>(ns));
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The sizes have to match first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the texts differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

jsonx::Object stateLine(std::string_view event, bool connected, bool asleep,
                        const std::vector<std::string>& subscribed) {
  jsonx::Object o = jsonx::NewObject();
  o.Set("event", event);
  o.Set("connected", connected);
  o.Set("asleep", asleep);
  o.Set("subscribed", jsonx::StringList(subscribed));
  return o;
}

stateReport readState(const jsonx::Object& line) {
  stateReport r;
  r.connected = line.Truthy("connected");
  r.asleep = line.Truthy("asleep");
  const jsonx::Value* s = line.Find("subscribed");
  // Without a usable list, subscribed stays unset, which the follower takes as every username. An
  // empty list is set but holds nothing, and means none.
  if (!s) return r;
  // A list appears in two forms: a general List, whose members that are not strings are skipped,
  // and the StringList that stateLine stores, which is taken whole.
  if (const jsonx::List* l = s->AsList()) {
    r.subscribed.emplace();
    for (const auto& v : *l)
      if (const std::string* u = v.AsString()) r.subscribed->push_back(*u);
  } else if (const jsonx::StringList* l = s->AsStringList()) {
    r.subscribed = *l;
  }
  return r;
}

// The username is taken for every command. An unknown cmd is no error here: kind just keeps its
// initial value. The match is exact, so "Add" is not "add".
controlCommand readCommand(const jsonx::Object& line) {
  controlCommand c;
  c.username = line.String("username");
  const std::string cmd = line.String("cmd");
  if (cmd == "add") {
    c.kind = controlCommand::Add;
    c.configPath = line.String("config_path");
  } else if (cmd == "idle") {
    c.kind = controlCommand::Idle;
    c.mayIdle = line.Truthy("mayIdle");
  } else if (cmd == "wake") {
    c.kind = controlCommand::Wake;
  } else if (cmd == "remove") {
    c.kind = controlCommand::Remove;
  }
  return c;
}

bool authenticates(const jsonx::Object& line, std::string_view cookie) {
  const jsonx::Value* auth = line.Find("auth");
  // A missing auth member, or one that is not a string, is refused before any comparison.
  const std::string* text = auth ? auth->AsString() : nullptr;
  return text && sameSecret(*text, cookie);
}

}  // namespace brannox::leader
