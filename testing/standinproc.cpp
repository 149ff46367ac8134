#include "testing/standinproc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "testing/rawhttp.h"

extern char** environ;

namespace brannox::testkit {

namespace {

// The value of a 2xx answer's body; the status and body as the error otherwise.
Result<jsonx::Object> answer_of(const std::string& raw, const std::string& what) {
  int status = RawStatus(raw);
  auto head_end = raw.find("\r\n\r\n");
  std::string body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  // The text names the request and keeps the body, for example "POST /_standin/push: HTTP 404: no
  // such route", so a failed test shows what the program answered.
  if (status < 200 || status > 299) return fault::Plain(fmt::format("{}: HTTP {}: {}", what, status, body));
  if (body.empty()) return jsonx::NewObject();
  auto doc = jsonx::DecodeObject(body);
  if (!doc.ok()) return fault::Plain(fmt::format("{}: not a JSON object: {}", what, body));
  return *doc;
}

std::string encode(const jsonx::Value& v) {
  return jsonx::Encode(v, "").value_or("null");
}

}  // namespace

// Each failure leaves its reason in error_ and returns early instead of throwing. The origin stays
// empty on those paths, which is what makes ok() false.
StandinProcess::StandinProcess(const std::string& program, std::vector<std::string> args) {
  int in[2], out[2];
  // Close-on-exec keeps this side's pipe ends out of the child. If the child inherited the write
  // end of its own standard input, CloseStdin() would not give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel_ = cancel;
  procenv::Cmd cmd;
  cmd.Context = c;
  cmd.Program = program;
  cmd.Args = std::move(args);
  for (char** e = environ; *e; ++e) cmd.Env.push_back(*e);
  cmd.Stdin = procenv::Stdio::Fd(in[0]);
  cmd.Stdout = procenv::Stdio::Fd(out[1]);
  cmd.Stderr = procenv::Stdio::Inherit();
  cmd.TermGrace = std::chrono::seconds(3);
  cmd.Grace = std::chrono::milliseconds(0);
  auto started = cmd.Start();
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the start result is checked, so Stop() closes both descriptors even when the
  // program could not be started.
  in_ = in[1];
  out_ = out[0];
  if (!started.ok()) {
    error_ = "cannot start " + program + ": " + started.error().Text();
    return;
  }
  pid_ = started->Pid();
  proc_.emplace(std::move(*started));

  // The first line: the origin.
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buf.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested before poll(), because a negative timeout would make it wait without limit.
    if (left.count() <= 0) {
      error_ = "no first line from the stand-in within 10 s";
      return;
    }
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout also comes through here; the next round finds no time left and reports it.
    if (r <= 0) continue;
    char tmp[512];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) {
      error_ = "the stand-in ended before its first line";
      return;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  const std::string first = buf.substr(0, buf.find('\n'));
  {
    syncx::Lock l(mu_);
    pending_ = buf.substr(first.size() + 1);
  }
  const std::string prefix = "http://127.0.0.1:";
  if (first.rfind(prefix, 0) != 0) {
    error_ = "the stand-in's first line is not its origin: " + first;
    return;
  }
  port_ = std::atoi(first.c_str() + prefix.size());
  // Started before the first control call, so the child cannot block on a full output pipe while
  // this side waits for its answer.
  reader_ = std::thread([this] { drain(); });
  auto info = Control("GET", "/_standin/info");
  if (!info.ok()) {
    error_ = info.error().Text();
    return;
  }
  info_.origin = info->String("origin");
  info_.mcp_url = info->String("mcp_url");
  auto [pp, has_pp] = info->Get("pusher_port");
  info_.pusher_port = static_cast<int>(jsonx::ToNumber(pp, has_pp));
  if (info_.origin.empty()) error_ = "the stand-in's info names no origin";
}

StandinProcess::~StandinProcess() {
  Stop();
}

// Runs on the reader thread until end of file or a read error. The blocking read happens without
// the lock, so Log() never waits for the child to write something.
void StandinProcess::drain() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    syncx::Lock l(mu_);
    pending_.append(tmp, static_cast<std::size_t>(n));
    // Moves each finished line to the log without its newline. A tail with no newline stays in
    // pending_ for the next read.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      log_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
}

std::vector<std::string> StandinProcess::Log() const {
  syncx::Lock l(mu_);
  return log_;
}

void StandinProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 marks it closed, so a later Stop() does not close a descriptor number that may have
  // been reused.
  in_ = -1;
}

int StandinProcess::Stop() {
  if (proc_) {
    // The cancel sends SIGTERM, and SIGKILL 3 s later if it has not ended by then.
    cancel_();
    procenv::Outcome o = proc_->Wait();
    exit_code_ = o.ExitCode;
    // An empty proc_ makes a second Stop() skip the wait and return the stored exit code.
    proc_.reset();
  }
  CloseStdin();
  // The program has ended, so its output reaches end of file and the reader returns.
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, since drain() reads from this descriptor.
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return exit_code_;
}

// Opens a new exchange for each call. The path goes into the request line as given, so a caller
// must escape characters that are not allowed there.
Result<jsonx::Object> StandinProcess::Control(const std::string& method, const std::string& path,
                                              const std::string& body) {
  // The port stays 0 until the first line has been parsed, so this catches calls on a program that
  // never came up.
  if (port_ == 0) return fault::Plain("the stand-in is not running");
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      method, path, port_, body.size(), body);
  auto raw = RawExchange("127.0.0.1", port_, req);
  if (!raw.ok()) return raw.error();
  return answer_of(*raw, method + " " + path);
}

Result<StandinAgent> StandinProcess::AddAgent(const std::string& username) {
  jsonx::Object b = jsonx::NewObject();
  b.Set("username", username);
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/agents", encode(b)));
  return StandinAgent{a.String("username"), a.String("token"), a.String("mcp_url")};
}

Result<StandinDevice> StandinProcess::PendingDevice() {
  ASSIGN_OR_RETURN(jsonx::Object d, Control("GET", "/_standin/device"));
  auto [r, has_r] = d.Get("requests");
  return StandinDevice{d.Truthy("pending"), d.String("user_code"),
                       static_cast<int>(jsonx::ToNumber(r, has_r))};
}

Status StandinProcess::Approve(const std::vector<std::string>& usernames) {
  jsonx::Object b = jsonx::NewObject();
  b.Set("usernames", jsonx::StringList(usernames));
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/device/approve", encode(b)));
  (void)a;
  return Status();
}

Result<std::string> StandinProcess::Post(const std::string& to, const std::string& from,
                                         const std::string& text, jsonx::Object extra) {
  jsonx::Object b = jsonx::NewObject();
  b.Set("to", to);
  b.Set("from", from);
  b.Set("text", text);
  // The extra fields land at the top level of the body, beside "to", "from" and "text".
  for (const auto& [k, v] : extra) b.Set(k, v);
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/messages", encode(b)));
  return a.String("id");
}

Result<std::vector<StandinCall>> StandinProcess::Calls(const std::string& tool) {
  ASSIGN_OR_RETURN(jsonx::Object a,
                   Control("GET", tool.empty() ? "/_standin/calls" : "/_standin/calls?tool=" + tool));
  std::vector<StandinCall> out;
  // An answer without a "calls" list gives an empty result, not an error.
  if (const jsonx::Value* calls = a.Find("calls"); calls && calls->AsList()) {
    for (const jsonx::Value& v : *calls->AsList()) {
      jsonx::Object c = v.AsObject();
      out.push_back(StandinCall{c.String("tool"), c.String("agent"), c.ObjectAt("arguments")});
    }
  }
  return out;
}

Result<std::vector<jsonx::Object>> StandinProcess::Unread(const std::string& agent) {
  ASSIGN_OR_RETURN(jsonx::Object a, Control("GET", "/_standin/unread?agent=" + agent));
  std::vector<jsonx::Object> out;
  if (const jsonx::Value* ms = a.Find("messages"); ms && ms->AsList()) {
    for (const jsonx::Value& v : *ms->AsList()) out.push_back(v.AsObject());
  }
  return out;
}

Status StandinProcess::Fault(const std::string& fault) {
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/fault", fault));
  (void)a;
  return Status();
}

Status StandinProcess::Fault(const jsonx::Object& fault) {
  // Goes through the text overload, which sends its argument unchanged and so also lets a test
  // post a hand-written body.
  return Fault(encode(fault));
}

Status StandinProcess::ClearFaults() {
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/fault/clear"));
  (void)a;
  return Status();
}

Status StandinProcess::SetPush(bool enabled) {
  ASSIGN_OR_RETURN(jsonx::Object a, Control("POST", "/_standin/push",
                                            enabled ? R"({"enabled":true})" : R"({"enabled":false})"));
  (void)a;
  return Status();
}

// A failed call counts as "not yet" and is tried again. The deadline is checked after the count,
// so a max of 0 still makes one attempt, and the total wait can exceed max by the last sleep and
// request.
bool StandinProcess::WaitForCalls(const std::string& tool, std::size_t n, std::chrono::milliseconds max) {
  auto deadline = std::chrono::steady_clock::now() + max;
  for (;;) {
    auto calls = Calls(tool);
    if (calls.ok() && calls->size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brannox::testkit
