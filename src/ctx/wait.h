#pragma once
// The one way to wait on a descriptor: until it is ready, the context ends, or a deadline passes.

#include <optional>

#include "ctx/ctx.h"
#include "fault/result.h"

namespace brannox::ctx {

// True once fd polls readable — input, end of file, hang-up or an error, which the next read then
// reports; false when the deadline passed first; the context's error when it ended first (checked
// before the descriptor, so a cancelled caller never starts more work). EINTR is waited through.
// An invalid descriptor is EBADF.
[[nodiscard]] Result<bool> WaitReadable(const Ctx& c, int fd,
                                        std::optional<TimePoint> deadline = std::nullopt);

// The same for room to write (or an error or hang-up, which the next write reports).
[[nodiscard]] Result<bool> WaitWritable(const Ctx& c, int fd,
                                        std::optional<TimePoint> deadline = std::nullopt);

}  // namespace brannox::ctx
