// Attachment downloads and media uploads. A download asks the platform for a short-lived storage
// link and streams the file from it; neither request follows a redirect, the agent's token never
// goes to storage, and no error text ever carries the signed link.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "jsonx/jsonx.h"
#include "jsrt/jsrt.h"
#include "mcpclient/attachment_internal.h"
#include "mcpclient/internal.h"
#include "mcpclient/mcpclient.h"
#include "strx/strx.h"

namespace brannox::mcpclient {

namespace {

// Set once for a whole call: in GetAttachment the link request, the storage request and the
// streaming of the file all share these 110 seconds.
constexpr auto kTransferTimeout = std::chrono::seconds(110);
// Caps how much of a platform answer is read, at 1 MiB. The file from storage is bounded by the
// caller's limit instead.
constexpr std::int64_t kRestAnswerLimit = 1048576;

// The static is built on first use, so the pattern is ready whatever the order of static
// initialization. Only lower-case digits match: 64 times "a" passes, 64 times "A" does not.
const RE2& sha256_pattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
// Compiled when the program starts, not on the first download.
[[maybe_unused]] const RE2& sha256_compiled = sha256_pattern();

Err no_base(const Identity& id) {
  return fault::Plain(fmt::format("no platform address for {} (mcp_url or api_base)", id.MCPURL));
}

// The decimal integer that a JSON number stands for, when it is written exactly that way.
std::optional<std::int64_t> plain_size(const jsonx::Value& v) {
  // The literal is kept so that the parsed number can be printed and compared with it. For 1000
  // both read "1000" and the size is taken. For 1000.0 or 1e3 they cannot agree, since a printed
  // integer has neither a point nor an exponent, and -0 fails because zero prints as "0". A JSON
  // string such as "11" is neither kind of number and ends here.
  std::string literal;
  if (const std::string* t = v.AsNumberText()) {
    literal = *t;
  } else if (const std::int64_t* i = v.AsInteger()) {
    literal = std::to_string(*i);
  } else {
    return std::nullopt;
  }
  const std::string text = jsonx::ToString(v);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  if (std::to_string(n) != literal) return std::nullopt;
  return n;
}

bool known_token(const std::string& token) {
  static constexpr std::array<std::string_view, 12> tokens = {"ECANCELED",
                                                              "ETIMEDOUT",
                                                              "ENOTFOUND",
                                                              "EAI_AGAIN",
                                                              "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
                                                              "CERT_HAS_EXPIRED",
                                                              "ERR_TLS_CERT_ALTNAME_INVALID",
                                                              "EPROTO",
                                                              "ECONNREFUSED",
                                                              "ECONNRESET",
                                                              "EHOSTUNREACH",
                                                              "ENETUNREACH"};
  for (std::string_view t : tokens) {
    if (token == t) return true;
  }
  return false;
}

// Whether the authority of an absolute URL (between "//" and the path, query or fragment)
// holds an "@": user information of any kind, even empty, makes libcurl send credentials.
bool authority_has_at(std::string_view url) {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

}  // namespace

std::string restBase(std::string_view api_base) {
  // An empty base stays empty, which callers take as having no platform address.
  if (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base);
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  // Bytes are read as unsigned so that those above 0x7F give two hex digits: a space becomes %20,
  // and the two bytes of an "é" become %C3%A9.
  for (unsigned char ch : s) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      std::string_view("-_.~$&+,:;=@").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

Result<Link> readLink(std::string_view answer, std::string_view base) {
  auto doc = jsonx::DecodeObject(answer);
  jsonx::Object data = doc.ok() ? doc->ObjectAt("data") : jsonx::Object();
  if (!data) return fault::Plain("the platform's answer named no download link");

  const std::string raw(jsrt::Trim(data.String("url")));
  auto url = netx::ParseURL(raw);
  // An empty User does not rule out an "@" with nothing before it, so the authority is also
  // searched, both as it was given and as it was parsed.
  if (!url.ok() || url->Scheme.empty() || url->Host.empty() || !url->User.empty() || url->HasPassword ||
      authority_has_at(url->Raw) || authority_has_at(url->Full)) {
    return fault::Plain("the platform's answer named no usable download link");
  }
  const bool http_base = base.substr(0, 7) == "http://";
  if (!(url->Scheme == "https" || (url->Scheme == "http" && http_base))) {
    return fault::Plain("the download link is not https");
  }
  // Only the form of the expiry is checked. It is not compared with the clock, so a link dated in
  // the past is still tried and storage decides.
  if (!clock::ParseRFC3339(data.String("expires_at")).ok()) {
    return fault::Plain("the platform's answer named no valid download expiry");
  }
  const jsonx::Value* size = data.Find("size");
  std::optional<std::int64_t> n = size ? plain_size(*size) : std::nullopt;
  if (!n) return fault::Plain("the platform's answer named no size");
  std::string sha = data.String("sha256");
  if (!RE2::FullMatch(sha, sha256_pattern())) return fault::Plain("the platform's answer named no SHA-256");
  return Link{std::move(*url), *n, std::move(sha)};
}

fault::Error storageFailure(const netx::Client& net, const Err& err) {
  const fault::Error classified = net.Classify(err);
  fault::Error e;
  e.Kind = classified.Kind;
  e.Op = "GET";
  e.Target = "storage";
  e.Message = "the storage transfer failed";
  // Message is built from fixed words and a listed token, never from the text of err, which may
  // hold the signed link.
  if (known_token(classified.Token)) {
    e.Token = classified.Token;
    e.Message += " (" + e.Token + ")";
  }
  // The error itself may name the link; only the bare context errors are kept.
  if (fault::Is(err, ctx::Canceled())) {
    e.Err = ctx::Canceled();
  } else if (fault::Is(err, ctx::DeadlineExceeded())) {
    e.Err = ctx::DeadlineExceeded();
  }
  return e;
}

std::pair<Download, Err> Client::GetAttachment(const ctx::Ctx& c, const Identity& id,
                                               std::string_view file_id, const Writer& writer,
                                               std::int64_t limit) const {
  Download d;
  const std::string base = restBase(id.APIBase);
  if (base.empty()) return {d, no_base(id)};
  // Refused before any request goes out. Refusing "%" also means an id that is already escaped is
  // not escaped twice: "a%2e" would otherwise go out as "a%252e".
  if (file_id.empty() || file_id.find_first_of("/\\?#%") != std::string_view::npos) {
    return {d, fault::Plain(fmt::format("{} is not a file id", strx::Quote(file_id)))};
  }
  auto [cc, cancel] = ctx::WithTimeout(c, kTransferTimeout);
  Release release{cancel};

  auto req = netx::NewRequest("GET", base + "/api/v1/agent/attachments/" + escapeSegment(file_id));
  if (!req.ok()) return {d, fault::Errorf("could not build the request to {} ({})", base, req.error())};
  req->Header.Set("Authorization", "Bearer " + id.Token);
  req->Header.Set("Accept", "application/json");
  req->Redirects = netx::Redirects::Never;

  auto resp = net_.HTTP.Do(cc, *req);
  if (!resp.ok()) return {d, net_.Classify(resp.error())};
  auto bytes = net_.ReadBody(*resp, kRestAnswerLimit);
  resp->Close();
  // The status is stored and a redirect reported before the read error is looked at, so a 3xx gets
  // its own message even if its body could not be read.
  d.Status = resp->Status;
  if (d.Status >= 300 && d.Status <= 399) {
    return {d, fault::Plain(fmt::format(
                   "the platform redirected the request; the link must come from {} itself", base))};
  }
  if (!bytes.ok()) return {d, bytes.error()};
  // Any other status is no error here: the caller judges it from Status and the answer in Body.
  if (d.Status != 200) {
    d.Body = std::move(*bytes);
    return {d, nullptr};
  }

  auto link = readLink(*bytes, base);
  if (!link.ok()) return {d, link.error()};
  d.Size = link->size;
  d.SHA256 = link->sha256;
  // The announced size is checked before storage is contacted. A smaller announcement proves
  // nothing about the bytes that follow, so the loop below counts them as well.
  if (d.Size > limit) return {d, fault::Plain("the platform's download size exceeds the allowed limit")};

  // A request of its own: no Authorization, and the client never keeps cookies.
  auto get = netx::NewRequest("GET", link->url.Full);
  if (!get.ok()) return {d, storageFailure(net_, get.error())};
  get->Redirects = netx::Redirects::Never;
  auto stored = net_.HTTP.Do(cc, *get);
  if (!stored.ok()) return {d, storageFailure(net_, stored.error())};
  d.StorageStatus = stored->Status;
  if (d.StorageStatus >= 300 && d.StorageStatus <= 399) {
    return {d, fault::Plain("storage redirected the download; the file must come from the link itself")};
  }
  if (d.StorageStatus != 200) return {d, nullptr};

  // At most limit + 1 bytes: one byte past the limit is enough to know the file is too large.
  const std::int64_t cap = limit + 1;
  char buf[32768];
  while (d.Written < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, cap - d.Written));
    auto n = stored->Read(buf, want);
    if (!n.ok()) {
      d.TooLarge = d.Written > limit;
      return {d, storageFailure(net_, n.error())};
    }
    if (*n == 0) break;
    // Written grows only after the writer has accepted a block, so a refused block is not counted.
    // The writer's own error text is replaced by the storage message.
    if (Status w = writer(std::string_view(buf, *n)); !w.ok()) {
      d.TooLarge = d.Written > limit;
      return {d, storageFailure(net_, w.error())};
    }
    d.Written += static_cast<std::int64_t>(*n);
  }
  d.TooLarge = d.Written > limit;
  return {d, nullptr};
}

std::tuple<int, std::string, Err> Client::PostMedia(const ctx::Ctx& c, const Identity& id,
                                                    std::shared_ptr<const netx::BodySource> body,
                                                    std::string_view content_type) const {
  const std::string base = restBase(id.APIBase);
  if (base.empty()) return {0, "", no_base(id)};
  auto [cc, cancel] = ctx::WithTimeout(c, kTransferTimeout);
  Release release{cancel};

  auto req = netx::NewRequest("POST", base + "/api/v1/agent/messages/media");
  if (!req.ok()) return {0, "", fault::Errorf("could not build the upload for {} ({})", base, req.error())};
  // Streamed from the caller's source: a 50 MB file is never held in memory.
  req->Stream = std::move(body);
  req->Header.Set("Authorization", "Bearer " + id.Token);
  req->Header.Set("Content-Type", std::string(content_type));
  req->Header.Set("Accept", "application/json");

  auto resp = net_.HTTP.Do(cc, *req);
  // Status 0 means that no answer came. If an answer came but its body could not be read, its real
  // status goes back together with the error.
  if (!resp.ok()) return {0, "", net_.Classify(resp.error())};
  auto bytes = net_.ReadBody(*resp, kRestAnswerLimit);
  resp->Close();
  if (!bytes.ok()) return {resp->Status, "", bytes.error()};
  return {resp->Status, std::move(*bytes), nullptr};
}

}  // namespace brannox::mcpclient
