#pragma once
// Reading and writing a non-blocking socket under a context and a deadline, through the one wait.

#include <cstddef>
#include <optional>
#include <string_view>

#include "ctx/wait.h"

namespace brannox::ctx {

// One receive: up to n bytes, 0 at the end of the stream. While nothing is there it waits, until
// the deadline (ETIMEDOUT) or the end of the context (its error).
[[nodiscard]] Result<std::size_t> RecvSome(const Ctx& c, int fd, char* buf, std::size_t n,
                                           std::optional<TimePoint> deadline);

// All of bytes, sent without SIGPIPE, waiting for room the same way. A write cut short by the
// deadline has sent part of bytes: the caller's stream is then broken and should be closed.
[[nodiscard]] Status SendAll(const Ctx& c, int fd, std::string_view bytes, std::optional<TimePoint> deadline);

}  // namespace brannox::ctx
