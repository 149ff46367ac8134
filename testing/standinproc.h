#pragma once
// The stand-in platform program (brannox-standin) as a child of a test: started on a free
// loopback port, driven through its control interface under /_standin/, ended with the test.
//
// The program serves everything the built binary calls on a platform (the MCP endpoint, device
// code and token, /up, realtime settings and channel authorization, the Pusher endpoint, media
// upload, attachments, the release area) and these control routes, JSON in and out:
//   GET  /_standin/info                 {"origin","mcp_url","pusher_port"}
//   POST /_standin/agents               {"username"} -> {"username","token","mcp_url"}
//   GET  /_standin/device               {"pending","user_code","requests"}
//   POST /_standin/device/approve       {"usernames":[...]} -> {"grants":N}
//   POST /_standin/messages             {"to","from","text","conversation_id"?,"id"?, raw extras}
//                                       -> {"id","woke":["push"|"webhook",...]}
//   GET  /_standin/calls?tool=NAME      {"calls":[{"tool","agent","arguments"}]}
//   GET  /_standin/unread?agent=NAME    {"messages":[...]}
//   GET  /_standin/uploads              {"uploads":[{"agent","content_type","bytes"}]}
//   GET  /_standin/wakes                {"wakes":[{"agent","kind","status","detail"}]}
//   GET  /_standin/held?agent=NAME      {"held":N} await_messages polls held now (all: no agent)
//   GET  /_standin/endpoints            {"endpoints":{"alice":"http://127.0.0.1:9100/wake/alice"}}
//   POST /_standin/push                 {"enabled":bool}: realtime settings offered or 404
//   POST /_standin/files                {"public_id","name","mime","text"} served by get_attachment
//   POST /_standin/release              {"cli_version","file"}: a release area built from a file
//   POST /_standin/fault                {"route","status","body","headers","hang_ms","close_mid",
//                                        "reset","times"} (route: a path, "tool:<name>",
//                                        "method:<name>", "device/token", "device/code")
//   POST /_standin/fault/clear
// A fault answers the matching requests in place of the route (times of them, default 1, 0 until
// cleared): after hang_ms, with status/body/headers; close_mid sends the head and part of the
// body then closes; reset resets the connection; hang_ms alone delays the route's own answer.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "procenv/command.h"
#include "syncx/mutex.h"

namespace brannox::testkit {

struct StandinInfo {
  std::string origin;   // "http://127.0.0.1:<port>"
  std::string mcp_url;  // origin + "/mcp/messaging"
  int pusher_port = 0;
};

struct StandinAgent {
  std::string username;
  std::string token;
  std::string mcp_url;
};

struct StandinDevice {
  bool pending = false;  // a device code was asked for and not yet approved
  std::string user_code;
  int requests = 0;  // device-code requests so far
};

struct StandinCall {
  std::string tool;
  std::string agent;
  jsonx::Object arguments;  // absent when the call sent none
};

class StandinProcess {
 public:
  // The program in the test build (BRANNOX_TEST_BINDIR/brannox-standin); defined here, where the
  // test's own build dir is known.
  static std::string ProgramPath() {
#ifdef BRANNOX_TEST_BINDIR
    return std::string(BRANNOX_TEST_BINDIR) + "/brannox-standin";
#else
    return "brannox-standin";
#endif
  }

  // Starts the program with these arguments ("--agent", "alice", "--push", "--release", DIR) and
  // reads its first line (10 s at most). ok() tells whether it is up; error() why not.
  explicit StandinProcess(std::vector<std::string> args = {})
      : StandinProcess(ProgramPath(), std::move(args)) {}
  // The same with the program at this path.
  StandinProcess(const std::string& program, std::vector<std::string> args);
  // Stop().
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool ok() const {
    return pid_ > 0 && !info_.origin.empty();
  }
  const std::string& error() const {
    return error_;
  }
  pid_t Pid() const {
    return pid_;
  }

  const StandinInfo& Info() const {
    return info_;
  }
  std::string Origin() const {
    return info_.origin;
  }
  std::string MCPURL() const {
    return info_.mcp_url;
  }

  // --- control calls; a failed call or an answer other than 2xx is an error ---
  Result<StandinAgent> AddAgent(const std::string& username);
  Result<StandinDevice> PendingDevice();
  Status Approve(const std::vector<std::string>& usernames);
  // The message's id. extra: more fields of the message, set raw (a "subject", an "id", ...).
  Result<std::string> Post(const std::string& to, const std::string& from, const std::string& text,
                           jsonx::Object extra = jsonx::Object());
  // The tools/call requests of one tool or ("") all, in arrival order.
  Result<std::vector<StandinCall>> Calls(const std::string& tool = "");
  Result<std::vector<jsonx::Object>> Unread(const std::string& agent);
  // fault: the body of POST /_standin/fault as JSON text.
  Status Fault(const std::string& fault);
  Status Fault(const jsonx::Object& fault);
  Status ClearFaults();
  Status SetPush(bool enabled);
  // Any control route: the decoded answer (an empty object for an empty body).
  Result<jsonx::Object> Control(const std::string& method, const std::string& path,
                                const std::string& body = "");

  // Polls Calls(tool) until at least n are there.
  bool WaitForCalls(const std::string& tool, std::size_t n,
                    std::chrono::milliseconds max = std::chrono::seconds(10));

  // The program's log lines after the first (its standard output), so far.
  std::vector<std::string> Log() const;

  // Closes the program's standard input: it ends by itself on end of file.
  void CloseStdin();
  // Ends the program: SIGTERM, then SIGKILL after 3 s; waits for it. Its exit code (-1 when a
  // signal ended it or it was not running). Idempotent.
  int Stop();

 private:
  void drain();

  std::optional<procenv::Process> proc_;
  ctx::CancelFunc cancel_;
  pid_t pid_ = -1;
  int in_ = -1;   // the program's standard input
  int out_ = -1;  // its standard output
  int port_ = 0;
  int exit_code_ = -1;
  StandinInfo info_;
  std::string error_;
  std::thread reader_;
  mutable syncx::Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
