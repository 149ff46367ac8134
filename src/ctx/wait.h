#pragma once
// The ways to wait that end with a context: on a descriptor (until it is ready or a deadline
// passes) and on a condition (until it holds).

#include <functional>
#include <optional>

#include "ctx/ctx.h"
#include "fault/result.h"
#include "syncx/mutex.h"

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

// Waits on cv, for a caller that holds l, until pred() holds or c ends: true once pred() holds
// (also when c has ended), false when c ended first. pred is read under l, and l is held on
// return, so the caller acts on what it waited for before it lets l go. While a wait begins,
// l is let go for a moment (a context that ended meanwhile wakes the wait at once, on this
// thread, and that takes the mutex), so pred must say all that is waited for. The end of c wakes
// the wait itself: nothing polls, and pred need not look at c. Whoever changes what pred reads
// does so under l's mutex, then notifies cv. A null context never ends, as Background.
[[nodiscard]] bool WaitUntil(const Ctx& c, syncx::Lock& l, syncx::CondVar& cv,
                             const std::function<bool()>& pred);

}  // namespace brannox::ctx
