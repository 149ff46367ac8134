#pragma once
// Within poll only: the pure halves of Await, tested without a platform.

#include <string>
#include <string_view>
#include <utility>

#include "fault/result.h"
#include "jsonx/jsonx.h"
#include "poll/poll.h"
#include "session/session.h"

namespace brannox::poll {

// The arguments object of await_messages as compact JSON text, keys in the platform's order;
// written directly, as it goes out every round.
std::string awaitArguments(const session::Session* session, const AwaitRequest& req);

// The answer of await_messages as a record, or the OutdatedError of a client_outdated shed.
[[nodiscard]] Result<AwaitAnswer> decodeAnswer(const jsonx::Object& answer);

// The number under key when it is a finite JSON number literal.
std::pair<double, bool> finiteNumber(const jsonx::Object& answer, std::string_view key);

}  // namespace brannox::poll
