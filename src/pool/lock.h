#pragma once
// The courier lock file's record, and stopping the courier that holds one from another process.

#include <string>
#include <string_view>

#include "clock/clock.h"
#include "fault/result.h"
#include "lockfile/lockfile.h"
#include "pool/processes.h"
#include "registry/processes.h"

namespace brannox::pool {

// The record of a courier lock: {"pid", "kind", "started_at", "start"} compact, "start" only when
// procs (may be null) gives a token for pid. kind is "pool" or "courier".
[[nodiscard]] Result<std::string> LockRecord(int pid, const std::string& kind, clock::Time now,
                                             registry::Processes* procs);

// Whether the process a courier or listener lock record names holds the lock: it lives by the
// records' rule (its "start" as the token) and no session record says it was started by hand.
bool HoldsLock(Processes& procs, int pid, std::string_view record);

// HoldsLock over procs, in the shape lockfile's readers take; procs must outlive it.
lockfile::AliveFunc LockHolders(Processes& procs);

// Takes the courier lock at lock_path with record for the pool process pid, judged by the lock
// holders' rule: mode 0666 (a start under another account still reads who holds it), two attempts.
lockfile::AcquireResult TakeLock(const std::string& lock_path, std::string_view record, int pid,
                                 Processes& procs);

enum StopResult : int {
  NoCourier = 0,       // no lock, or a young record naming no holder
  LockCleared = 1,     // the lock was stale and was removed while unchanged
  InsidePool = 2,      // a pool runs the courier and only it may stop it; nothing done
  CourierStopped = 3,  // the holder was asked to stop, or ended
  StopFailed = 4,      // ending the holder failed and it still runs, or it is another account's; Err says why
};

struct StopReport {
  StopResult Result = NoCourier;
  int PID = 0;
  fault::Err Err;  // StopFailed only
};

// Stops the courier holding the lock at lock_path. all: every agent of the project is being
// stopped, so a pool's courier is stopped too. Only a holder whose record carries its start token
// is signalled; a record without one is cleared. A lock that cannot be read counts as absent.
StopReport StopCourier(const std::string& lock_path, bool all, Processes& procs, clock::Time now);

}  // namespace brannox::pool
