/*
 * Finds, fetches and installs a release: manifest and checksum list are read into memory, the
 * binary is streamed to disk, and the verified file takes the place of the executable. Both get
 * and Download send their requests through fetch, which checks the URL of each hop before sending.
 * Download hands back the path of a verified temporary, and Install uses that file up, by moving
 * it on success and by deleting it on failure. The temporary's name carries its maker's tag, by
 * which RemoveLeftover later recognises one left by an ended process. The result of the last check
 * lives in the machine settings, written by RememberCheck and read by CachedCheck.
 */
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/root.h"
#include "jsonx/jsonx.h"
#include "lockfile/owner.h"
#include "netx/url.h"
#include "pathx/pathx.h"
#include "strx/strx.h"
#include "update/internal.h"

namespace brannox::update {

namespace {

constexpr std::string_view kManifestName = "build-manifest.json";
constexpr std::string_view kSumsName = "SHA256SUMS";
// Counted without the newline: a line of exactly 65,536 bytes is still read.
constexpr std::size_t kSumsLineLimit = 65536;

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// A whole number that fits in 64 bits, as a fixed record's integer field reads it.
Result<std::int64_t> integer_of(const jsonx::Value& v) {
  if (const auto* i = v.AsInteger()) return *i;
  const std::string* text = v.AsNumberText();
  if (!text) return fault::Plain("bytes is not a number");
  // strtoll reports overflow through errno and does not clear it on success, so a stale value
  // would fail a good number. The text 9223372036854775808 sets ERANGE; a text of 1.5 stops at the
  // dot, so end falls short of the text's end.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end != text->c_str() + text->size() || text->empty()) {
    return fault::Plain("bytes is not a 64-bit integer");
  }
  return static_cast<std::int64_t>(n);
}

Result<std::string> text_of(const jsonx::Value& v, std::string_view what) {
  // A missing member and an explicit null both read as an empty text; the caller decides whether
  // empty is acceptable.
  if (v.IsNone()) return std::string();
  if (const auto* s = v.AsString()) return *s;
  return fault::Errorf("{} is not a text", what);
}

// GETs url, following up to 9 redirects itself so that no hop leaves https.
Result<netx::Response> fetch(const ctx::Ctx& c, const netx::Client& net, const std::string& url,
                             std::string_view accept) {
  RETURN_IF_ERROR(checkSecure(url));
  std::string at = url;
  for (int hop = 0;; ++hop) {
    ASSIGN_OR_RETURN(netx::Request req, netx::NewRequest("GET", at));
    if (!accept.empty()) req.Header.Set("Accept", std::string(accept));
    // The client has to hand the 3xx answer back. If it followed the redirect itself, the next
    // address would be contacted without passing checkSecure.
    req.Redirects = netx::Redirects::Never;
    auto resp = net.HTTP.Do(c, req);
    if (!resp.ok()) return Err(std::make_shared<fault::Error>(net.Classify(resp.error())));
    const std::string location = resp->Header.Get("Location");
    // A 3xx answer without a Location is returned like a final one; get and Download then refuse
    // it as outside 200 to 299.
    if (resp->Status < 300 || resp->Status > 399 || location.empty()) return resp;
    resp->Close();
    // hop starts at 0, so this is the answer to the tenth request: nine redirects were followed
    // and the tenth ends the fetch.
    if (hop == 9) return fault::Errorf("{}: stopped after 10 redirects", url);
    ASSIGN_OR_RETURN(netx::URL base, netx::ParseURL(at));
    // Location may be relative, so it is resolved against the address of the current hop, not
    // against the first url, and the check below sees the full result.
    ASSIGN_OR_RETURN(netx::URL next, netx::ResolveReference(base, location));
    RETURN_IF_ERROR(checkSecure(next.Full));
    at = next.Full;
  }
}

Result<std::string> get(const ctx::Ctx& c, const netx::Client& net, const std::string& url,
                        std::int64_t limit) {
  ASSIGN_OR_RETURN(netx::Response resp, fetch(c, net, url, "application/json, text/plain"));
  if (resp.Status < 200 || resp.Status > 299) return fault::Errorf("HTTP {} for {}", resp.Status, url);
  // body holds either the text or the read error, so the response is closed in both cases before
  // returning.
  auto body = net.ReadBody(resp, limit);
  resp.Close();
  return body;
}

std::string random_suffix() {
  unsigned char buf[8];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // Only uniqueness matters here: O_EXCL refuses a clash.
    for (auto& b : buf) b = static_cast<unsigned char>(std::rand());
  }
  // The alphabet has no dash, because leftover_owner takes the last dash of the name as the start
  // of this suffix. Its 32 characters divide the 256 byte values evenly: byte 45 gives 45 % 32 =
  // 13, which is d.
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  for (unsigned char b : buf) out += kDigits[b % 32];
  return out;
}

std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so byte 0xAF becomes af; lower case matches what Download compares with.
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The maker's tag in a download temporary's name ".brannox-update-<owner tag>-<random>", or
// nothing for any other name.
std::optional<std::string_view> leftover_owner(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  // The tag may contain dashes itself, so the split is at the last one: after the prefix,
  // 4194305-12345-abc gives the tag 4194305-12345. The returned view points into the caller's
  // name.
  std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  return name.substr(0, dash);
}

// Lets unique_ptr free the digest context on each way out of Download.
struct DigestFree {
  void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};

}  // namespace

Status checkSecure(std::string_view url) {
  auto u = netx::ParseURL(url);
  if (!u.ok()) return fault::Errorf("{} is not a URL", strx::Quote(url));
  if (u->Scheme == "https" || (u->Scheme == "http" && netx::IsLoopback(u->Host))) return {};
  return fault::Errorf("{} is not https — a release is only taken over https", netx::RedactPassword(url));
}

Result<Manifest> readManifest(std::string_view body) {
  ASSIGN_OR_RETURN(jsonx::Object doc, jsonx::DecodeObject(body));
  Manifest m;
  ASSIGN_OR_RETURN(m.Version, text_of(doc.Get("cli_version").first, "cli_version"));
  jsonx::Value bins = doc.Get("binaries").first;
  // A manifest without binaries is still valid and keeps its version.
  if (bins.IsNone()) return m;
  jsonx::Object list = bins.AsObject();
  if (!list) return fault::Plain("binaries is not an object");
  for (const auto& [name, v] : list) {
    Binary b;
    // A null record still gets an entry, with 0 bytes and an empty hash.
    if (!v.IsNone()) {
      jsonx::Object rec = v.AsObject();
      if (!rec) return fault::Errorf("binaries.{} is not an object", name);
      jsonx::Value bytes = rec.Get("bytes").first;
      if (!bytes.IsNone()) {
        ASSIGN_OR_RETURN(b.Bytes, integer_of(bytes));
      }
      ASSIGN_OR_RETURN(std::string sha, text_of(rec.Get("sha256").first, "sha256"));
      b.SHA256 = strx::ToLowerASCII(sha);
    }
    m.Binaries[name] = std::move(b);
  }
  return m;
}

Sums readSums(std::string_view body) {
  Sums out;
  while (!body.empty()) {
    // Without a final newline nl is npos, and substr then takes the whole rest, so an unterminated
    // last line counts too.
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Entries read before the long line are kept.
    if (line.size() > kSumsLineLimit) break;
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // Trailing white space leaves start equal to i and adds no field, which is how the carriage
      // return of a CRLF line disappears.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    // Assignment rather than insertion makes the later of two lines for one name win.
    out[std::string(name)] = strx::ToLowerASCII(fields[0]);
  }
  return out;
}

std::string Base(const machine::Locator& loc) {
  jsonx::Object cfg = machine::ReadConfig(loc);
  // A setting that is not a text reads as empty here. The slashes go because callers append "/"
  // and a file name; a setting of slashes alone ends up empty and gives the default.
  std::string base = cfg.String(machine::kCliDownloadBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) return base;
  return std::string(BRANNOX_DEFAULT_ORIGIN) + "/website-assets/cli";
}

Result<Manifest> FetchManifest(const ctx::Ctx& c, const netx::Client& net, std::string_view base) {
  ASSIGN_OR_RETURN(std::string body, get(c, net, fmt::format("{}/{}", base, kManifestName), kAnswerLimit));
  auto m = readManifest(body);
  // Unreadable JSON and a missing version share one message, while transport and HTTP errors have
  // already been returned unchanged from get.
  if (!m.ok() || m->Version.empty())
    return fault::Errorf("{}/{} is not a build manifest", base, kManifestName);
  return m;
}

Result<Sums> FetchSums(const ctx::Ctx& c, const netx::Client& net, std::string_view base) {
  ASSIGN_OR_RETURN(std::string body, get(c, net, fmt::format("{}/{}", base, kSumsName), kAnswerLimit));
  Sums sums = readSums(body);
  if (sums.empty()) return fault::Errorf("{}/{} names no file", base, kSumsName);
  return sums;
}

Result<std::string> Download(const ctx::Ctx& c, const netx::Client& net, std::string_view base,
                             std::string_view name, const std::string& folder, std::string_view expected) {
  const std::string url = fmt::format("{}/{}", base, name);
  ASSIGN_OR_RETURN(netx::Response resp, fetch(c, net, url, ""));
  if (resp.Status < 200 || resp.Status > 299)
    return fault::Errorf("HTTP {} for {}/{}", resp.Status, base, name);

  // The owner tag tells a later RemoveLeftover whether the download may still be running.
  const std::string path =
      pathx::Join(folder, fmt::format("{}{}-{}", kTempPrefix, lockfile::OwnerTag(), random_suffix()));
  // O_EXCL makes the open fail on an existing name instead of writing into somebody's file. Mode
  // 0600 keeps the download private and not executable until Install sets 0755.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fault::PathErr("open", path, errno);
  fsx::File file(fd, path);
  // For failures while the file is still open. After the successful Close below, the error paths
  // only unlink.
  auto fail = [&](Err e) -> Result<std::string> {
    (void)file.Close();
    ::unlink(path.c_str());
    return e;
  };

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(fault::Plain("the system's SHA-256 failed"));
  }
  // One byte past the limit is enough to know the file is too large.
  const std::int64_t cap = kBinaryLimit + 1;
  std::int64_t written = 0;
  std::string buf(65536, '\0');
  while (written < cap) {
    // The last read is cut to what remains up to cap: after 268,435,456 bytes it asks for 1 more.
    // want is at least 1 inside the loop, so a read of 0 means the end of the body.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), cap - written));
    auto n = resp.Read(buf.data(), want);
    if (!n.ok()) return fail(Err(std::make_shared<fault::Error>(net.Classify(n.error()))));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (Status w = fsx::WriteAll(fd, chunk, path); !w.ok()) return fail(w.error());
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    written += static_cast<std::int64_t>(*n);
  }
  resp.Close();
  // A body of exactly kBinaryLimit bytes passes; written reaches cap only when there was at least
  // one byte more.
  if (written > kBinaryLimit) {
    return fail(fault::Errorf("{}/{} is larger than {} MB — not a release binary", base, name,
                              kBinaryLimit / 1048576));
  }
  // A delayed write error can surface at close, so it is checked before the path is handed out.
  if (Status st = file.Close(); !st.ok()) {
    ::unlink(path.c_str());
    return st.error();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dn);
  std::string got = hex_of(digest, dn);
  std::string want = strx::ToLowerASCII(expected);
  // An empty expected hash can never match the 64 digits of got, so a release without a known
  // checksum is refused here.
  if (got != want) {
    ::unlink(path.c_str());
    return fault::Errorf("checksum mismatch for {}: downloaded {}, {} says {} — nothing installed", name, got,
                         kSumsName, want);
  }
  return path;
}

Status Install(const std::string& temp, const std::string& exe, std::string_view goos) {
  // The mode is set before the move, so the program never stands at its final path without the
  // execute bit.
  if (::chmod(temp.c_str(), 0755) != 0) {
    Err e = fault::PathErr("chmod", temp, errno);
    ::unlink(temp.c_str());
    return e;
  }
  // Windows does not let a running executable be overwritten but does let it be renamed, so the
  // old program steps aside to .old first and stays there until RemoveLeftover.
  if (goos == "windows") {
    const std::string old = exe + ".old";
    ::unlink(old.c_str());
    if (::rename(exe.c_str(), old.c_str()) != 0) {
      Err e = fsx::RenameError(exe, old, fault::FromErrno(errno));
      ::unlink(temp.c_str());
      return e;
    }
    if (::rename(temp.c_str(), exe.c_str()) != 0) {
      // The error is built before the cleanup calls, which may change errno. The old program is
      // then renamed back so that exe exists again.
      Err e = fsx::RenameError(temp, exe, fault::FromErrno(errno));
      (void)::rename(old.c_str(), exe.c_str());
      ::unlink(temp.c_str());
      return e;
    }
    return {};
  }
  if (Status st = fsx::Replace(temp, exe); !st.ok()) {
    ::unlink(temp.c_str());
    return st;
  }
  return {};
}

void RemoveLeftover(const std::string& exe, std::string_view goos) {
  // With an empty exe the windows branch would unlink a file named ".old" in the current folder.
  if (exe.empty()) return;
  if (goos == "windows") ::unlink((exe + ".old").c_str());
  auto folder = fsx::Root::Open(pathx::Dir(exe));
  if (!folder.ok()) return;
  (void)lockfile::RemoveLeftovers(*folder, leftover_owner);
}

// Install renames onto the path it is given, and a rename onto a symbolic link replaces the link;
// resolving first keeps the link and replaces the file behind it.
std::string ExecutablePath(const std::string& path) {
  if (path.empty()) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

Check CachedCheck(const machine::Locator& loc) {
  jsonx::Object cfg = machine::ReadConfig(loc);
  Check out;
  auto at = clock::ParseRFC3339(cfg.String(machine::kUpdateCheckedAt));
  std::string latest = cfg.String(machine::kUpdateLatest);
  // Both settings must be usable; otherwise the result stays at its defaults with Found false.
  if (!at.ok() || latest.empty()) return out;
  out.At = *at;
  out.Version = std::move(latest);
  out.Found = true;
  return out;
}

Status RememberCheck(const machine::Locator& loc, clock::Time at, std::string_view version) {
  // One write carries both settings, so a new time is not stored apart from its version.
  return machine::WriteConfig(loc,
                              {{std::string(machine::kUpdateCheckedAt), jsonx::Value(at.Wall().RFC3339())},
                               {std::string(machine::kUpdateLatest), jsonx::Value(std::string(version))}});
}

std::string SkippedVersion(const machine::Locator& loc) {
  return machine::ReadConfig(loc).String(machine::kUpdateSkipped);
}

std::string ReleaseName(std::string_view goos, std::string_view arch) {
  std::string name = fmt::format("brannox-{}-{}", goos, arch);
  if (goos == "windows") name += ".exe";
  return name;
}

std::int64_t Megabytes(std::int64_t bytes) {
  if (bytes <= 0) return 0;
  // The remainder is tested instead of adding 1048575 before dividing, which would overflow near
  // the 64-bit maximum. 1048577 gives 1 + 1 = 2.
  return bytes / 1048576 + (bytes % 1048576 != 0 ? 1 : 0);
}

}  // namespace brannox::update
