#pragma once
// The long-poll for an agent's unread messages: the platform tool await_messages, its
// arguments and its answer.

#include <string>
#include <utility>

#include "clock/clock.h"
#include "ctx/ctx.h"
#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "mcpclient/mcpclient.h"
#include "session/session.h"

namespace brannox::poll {

using clock::Duration;

// Messages per poll; an answer that scanned this many may have left more behind.
inline constexpr int kLimit = 25;

struct AwaitRequest {
  int WaitSeconds = 0;  // how long the platform may hold the poll
  bool OldestFirst = false;
  std::string HostID;      // sent only when not empty
  std::string Transport;   // the caller's wake transport, sent even when empty
  std::string Supersedes;  // the previous run's session id, sent only when not empty
};

struct AwaitAnswer {
  jsonx::List Messages;     // as the platform sent them
  jsonx::Value Thinking;    // conversation id -> [{username}], unchanged; none when absent
  double Scanned = 0;       // messages the platform looked at
  bool WindowFull = false;  // more unread messages may be waiting
  bool Shed = false;        // the platform turned the poll away for now
  Duration RetryDelay{-1};  // when to come back after a shed; -1 when the platform gave none
  int MaxWaitSeconds = 0;   // the longest hold the platform allows, 0 when it said nothing
  Duration PollAfter{0};    // the pace the platform asks for
};

// The platform no longer accepts this client version; Line is the sentence for a person.
class OutdatedError : public fault::ErrorBase {
 public:
  explicit OutdatedError(std::string line) : Line(std::move(line)) {}
  std::string Line;
  std::string Text() const override { return Line; }
};

// Whether err's chain holds an OutdatedError.
bool IsOutdated(const Err& err);

// Waits up to req.WaitSeconds for the agent's unread messages. session may be null. Failures are
// CallTool's, plus OutdatedError.
[[nodiscard]] Result<AwaitAnswer> Await(const ctx::Ctx& c, const mcpclient::Client& client,
                                        const mcpclient::Identity& id, const session::Session* session,
                                        const AwaitRequest& req);

// Whether the thinking map lists username in the conversation.
bool ThinkingIn(const jsonx::Value& thinking, const jsonx::Value& conversation_id, std::string_view username);

// Milliseconds as a duration: 0 for 0 or less, at most one hour.
Duration Millis(double ms);

}  // namespace brannox::poll
