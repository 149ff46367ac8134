// What the MCP server's answers to direct tool calls mean, and which calls may be sent twice.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jsrt/jsrt.h"
#include "mcpclient/internal.h"
#include "strx/strx.h"
#include "uni/uni.h"
#include "uni/utf8.h"

namespace brannox::mcpclient {

namespace {

using fault::Kind;

// The valid UTF-8 sequence at s[i]; none when a byte that starts none stands there.
std::optional<uni::Rune> valid_rune(std::string_view s, std::size_t i) {
  uni::Rune d = uni::DecodeRune(s, i);
  if (d.r == uni::kRuneError && d.width == 1) return std::nullopt;
  return d;
}

// Whether s holds anything but Unicode white space (invalid bytes count as something).
bool has_non_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = valid_rune(s, i);
    if (!d || !uni::IsSpace(d->r)) return true;
    i += d->width;
  }
  return false;
}

// An optional sign and decimal digits; a value beyond 64 bits holds at the end of the range, so
// an enormous wait asked for stays enormous instead of becoming no wait at all.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = clock::SaturatingAdd(clock::SaturatingMul(v, 10), neg ? -(c - '0') : c - '0');
  }
  return v;
}

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fields of a date as read; make_time judges them.
struct Stamp {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
};

// Seconds since the epoch: four-digit years fit with room to spare, though many lie outside
// what a clock::Time can hold.
std::optional<std::int64_t> make_time(const Stamp& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.month, t.year) || t.h > 23 || t.m > 59 ||
      t.s > 59) {
    return std::nullopt;
  }
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.h * 3600 + t.m * 60 + t.s;
}

// A small cursor over a date text; every step fails by clearing ok.
struct Scan {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view want) {
    if (ok && s.substr(0, want.size()) == want) {
      s.remove_prefix(want.size());
      return true;
    }
    ok = false;
    return false;
  }
  // Exactly n digits, or (n == 0) one or two.
  int num(int n) {
    int v = 0, got = 0, max = n ? n : 2;
    while (ok && got < max && !s.empty() && s[0] >= '0' && s[0] <= '9') {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++got;
    }
    if (got == 0 || (n && got != n)) ok = false;
    return v;
  }
  // The index of the name in names that s starts with, ignoring ASCII case.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (std::size_t k = 0; ok && k < N; ++k) {
      std::string_view n = names[k];
      if (s.size() >= n.size() && strx::EqualFoldASCII(s.substr(0, n.size()), n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(k);
      }
    }
    ok = false;
    return -1;
  }
  // A zone abbreviation such as GMT, UTC or PST, read as UTC.
  void zone() {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (!ok || n < 3 || n > 5) {
      ok = false;
      return;
    }
    s.remove_prefix(n);
  }
  // "<weekday>, DD<sep>Mon<sep>": how the IMF-fixdate and RFC 850 forms begin.
  template <std::size_t N>
  void weekday_day_month(const std::array<std::string_view, N>& weekdays, std::string_view sep, Stamp& t) {
    name(weekdays);
    lit(", ");
    t.day = num(2);
    lit(sep);
    t.month = name(kMonths) + 1;
    lit(sep);
  }
  // "hh:mm:ss"
  void hms(Stamp& t) {
    t.h = num(2);
    lit(":");
    t.m = num(2);
    lit(":");
    t.s = num(2);
  }
  // The time, when every step matched and nothing is left over.
  std::optional<std::int64_t> end(const Stamp& t) const {
    if (!ok || !s.empty()) return std::nullopt;
    return make_time(t);
  }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> fixed_date(std::string_view v) {
  Scan sc{v};
  Stamp t;
  sc.weekday_day_month(kShortDays, " ", t);
  t.year = sc.num(4);
  sc.lit(" ");
  sc.hms(t);
  sc.lit(" GMT");
  return sc.end(t);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> rfc850_date(std::string_view v) {
  Scan sc{v};
  Stamp t;
  sc.weekday_day_month(kLongDays, "-", t);
  int yy = sc.num(2);
  t.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  sc.lit(" ");
  sc.hms(t);
  sc.lit(" ");
  sc.zone();
  return sc.end(t);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> asctime_date(std::string_view v) {
  Scan sc{v};
  Stamp t;
  sc.name(kShortDays);
  sc.lit(" ");
  t.month = sc.name(kMonths) + 1;
  sc.lit(" ");
  if (!sc.s.empty() && sc.s[0] == ' ') sc.s.remove_prefix(1);
  t.day = sc.num(0);
  sc.lit(" ");
  sc.hms(t);
  sc.lit(" ");
  t.year = sc.num(4);
  return sc.end(t);
}

constexpr std::string_view kTools = "tools/call";

}  // namespace

std::string bodyText(std::string bytes) {
  if (std::string_view(bytes).substr(0, 3) == "\xEF\xBB\xBF") bytes.erase(0, 3);
  if (uni::Valid(bytes)) return bytes;
  return uni::ToValid(bytes);
}

std::string resultText(const jsonx::Object& result) {
  std::string out;
  bool any = false;
  if (const jsonx::Value* content = result.Find("content")) {
    if (const jsonx::List* items = content->AsList()) {
      for (const jsonx::Value& item : *items) {
        jsonx::Object o = item.AsObject();
        if (!o) continue;
        const jsonx::Value* type = o.Find("type");
        if (!type || !type->AsString() || *type->AsString() != "text") continue;
        if (any) out += ' ';
        any = true;
        out += o.String("text");
      }
    }
  }
  return any ? out : std::string("the platform refused the call");
}

std::optional<std::int64_t> httpDateUnix(std::string_view value) {
  if (auto t = fixed_date(value)) return t;
  if (auto t = rfc850_date(value)) return t;
  return asctime_date(value);
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view value) {
  return httpDateUnix(value);
}

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day count (the inverse of days_from_civil).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2);
  std::int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[weekday], day, kMonths[month - 1],
                     year, secs / 3600, secs / 60 % 60, secs % 60);
}

Duration retryAfter(std::string_view value, clock::Time now) {
  if (auto n = decimal(jsrt::Trim(value)); n && *n >= 0) return clock::Seconds(*n);
  if (auto at = httpDateUnix(value)) {
    // Measured in whole seconds first: the date may lie centuries beyond what a Time holds, and
    // such a wait is the longest a Duration holds, not the distance to a clamped date.
    constexpr std::int64_t kBillion = 1000000000;
    const std::int64_t fraction = (now.UnixNanos() % kBillion + kBillion) % kBillion;
    Duration d(clock::SaturatingSub(clock::Seconds(*at - now.Unix()).count(), fraction));
    return d.count() > 0 ? d : Duration(0);
  }
  return Duration(0);
}

jsonx::Object toolRequest(std::string_view tool, const jsonx::Object& args) {
  jsonx::Object params = jsonx::NewObject();
  params.Set("name", std::string(tool));
  params.Set("arguments", args ? args : jsonx::NewObject());
  jsonx::Object frame = jsonx::NewObject();
  frame.Set("jsonrpc", "2.0");
  frame.Set("id", 1);
  frame.Set("method", std::string(kTools));
  frame.Set("params", params);
  return frame;
}

namespace {
constexpr std::string_view kFrameHead = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)";
}  // namespace

std::string toolRequestText(std::string_view tool, std::string_view args) {
  std::string out;
  out.reserve(kFrameHead.size() + tool.size() + args.size() + 24);
  out += kFrameHead;
  jsonx::AppendQuoted(out, tool);
  out += R"(,"arguments":)";
  out += args;
  out += "}}";
  return out;
}

Result<std::string> toolRequestBody(std::string_view tool, const jsonx::Object& args) {
  std::string out;
  out.reserve(512 + tool.size());
  out += kFrameHead;
  // Inside the frame and its params, as Encode of the whole frame would meet them.
  constexpr int kDepth = 2;
  jsonx::AppendQuoted(out, tool);
  out += R"(,"arguments":)";
  if (args) {
    RETURN_IF_ERROR(jsonx::AppendEncoded(out, args, kDepth));
  } else {
    out += "{}";
  }
  out += "}}";
  return out;
}

Result<jsonx::Object> toolAnswer(std::string_view tool, std::string_view url, int status,
                                 std::string_view retry_after_header, std::string_view text,
                                 clock::Time now) {
  // Named only in errors: a successful answer makes no text.
  auto op = [&] { return fmt::format("POST {}", tool); };
  if (status < 200 || status > 299) {
    Kind kind = status == 401 || status == 403 ? fault::KindRefused
                : status == 429                ? fault::KindRateLimited
                : status < 500                 ? fault::KindProtocolError
                                               : fault::KindServerError;
    fault::Error e = fault::New(kind, op(), std::string(url),
                                fmt::format("HTTP {}: {}", status, jsrt::UTF16Prefix(text, 200)));
    e.Token = fmt::format("HTTP {}", status);
    if (status == 429) e.RetryAfter = retryAfter(retry_after_header, now);
    return e;
  }
  // A successful call is read for its structuredContent; the content beside it, often the same
  // object as text, is wanted only for a tool's error, which is decoded whole again.
  auto doc = jsonx::DecodeOmitting(text, {"result", "content"});
  if (!doc.ok()) {
    return fault::New(fault::KindProtocolError, op(), std::string(url),
                      fmt::format("answer from {} is not JSON (HTTP {})", url, status), doc.error());
  }
  jsonx::Object answer = doc->AsObject();
  if (!answer) {
    return fault::New(fault::KindProtocolError, op(), std::string(url),
                      fmt::format("answer from {} is not JSON-RPC (HTTP {})", url, status));
  }
  if (jsonx::Object err = answer.ObjectAt("error")) {
    // An absent member reads as null, as does a JSON null.
    return fault::New(fault::KindRefused, op(), std::string(url),
                      fmt::format("JSON-RPC {}: {}", jsonx::ToString(err.Get("code").first),
                                  jsonx::ToString(err.Get("message").first)));
  }
  jsonx::Object result = answer.ObjectAt("result");
  if (!result) return jsonx::NewObject();
  if (const jsonx::Value* is_error = result.Find("isError");
      is_error && is_error->AsBool() && *is_error->AsBool()) {
    auto whole = jsonx::Decode(text);
    if (whole.ok()) result = whole->AsObject().ObjectAt("result");
    return fault::New(fault::KindRefused, op(), std::string(url), resultText(result));
  }
  if (jsonx::Object structured = result.ObjectAt("structuredContent")) return structured;
  return jsonx::NewObject();
}

bool mayRepeat(std::string_view tool) {
  static constexpr std::string_view kSafe[] = {
      "whoami",           "mark_read",           "set_status",           "set_thinking",
      "list_commitments", "list_allowed_scopes", "list_unread_messages", "list_pending_questions",
      "send_message",
  };
  for (std::string_view safe : kSafe) {
    if (tool == safe) return true;
  }
  return false;
}

bool safeToRepeat(const jsonx::Object& frame) {
  const jsonx::Value* method = frame.Find("method");
  if (!method || !method->AsString() || *method->AsString() != kTools) return false;
  jsonx::Object params = frame.ObjectAt("params");
  if (!params) return false;
  std::string name = params.String("name");
  if (!mayRepeat(name)) return false;
  if (name == "send_message") {
    // The platform drops a repeated send_message by its client_message_id; without one a repeat
    // would post the message twice.
    jsonx::Object args = params.ObjectAt("arguments");
    const jsonx::Value* cmid = args.Find("client_message_id");
    return cmid && cmid->AsString() && has_non_space(*cmid->AsString());
  }
  return true;
}

bool shouldRetry(bool got_response, bool first_byte, bool safe, const fault::Error& classified) {
  return !got_response && !first_byte && safe && classified.Token == "ECONNRESET";
}

}  // namespace brannox::mcpclient
