#pragma once
// Cross-process lock files. A lock is a file holding its holder's record (a compact JSON object
// with a "pid" key), published complete in one step, never overwritten while its holder lives,
// and reclaimed from a dead holder under the short-lived guard file "<path>.reclaim". The same
// guard serialises read-modify-write of shared files (WithGuard).

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "clock/clock.h"
#include "fault/result.h"
#include "lockfile/alive.h"

namespace brannox::lockfile {

// Whether the process a record names still holds it, given its pid and the record's bytes: how
// every reader of a lock or a claim is handed the records' one liveness rule (registry::Lives,
// behind pool::HoldsLock and its like). There is no default: a bare pid never decides whether a
// lock is held.
using AliveFunc = std::function<bool(int pid, std::string_view record)>;
// The current time; empty means the system clock.
using NowFunc = std::function<clock::Time()>;

enum Outcome : int {
  LockAcquired = 0,  // this caller now holds the lock
  LockHeld = 1,      // a holder counts as live
  LockFailed = 2,    // an error, or every attempt lost a race
};

struct AcquireResult {
  lockfile::Outcome Outcome = LockFailed;
  // The holder, for LockHeld only: its pid (0 when a young record names none), record and mtime.
  int PID = 0;
  std::string Record;
  clock::Time ModTime;
  // For LockFailed only; none when every attempt lost a race (the lock changed hands meanwhile).
  fault::Err Err;
  // For LockAcquired over a stale lock: "cleared the stale lock <path>: <why>", for the log.
  std::string Cleared;
};

struct AcquireOptions {
  mode_t Mode = 0600;       // of the lock file and its guard
  int Self = 0;             // this process's pid
  bool ReclaimOwn = false;  // a record naming Self is stale (a leader restarting in place)
  int Attempts = 1;         // below 1 counts as 1
  // Required: left out, a call does not compile in the warning-checked builds (no default member
  // initializer), and an empty one fails with LockFailed.
  AliveFunc Alive;
  NowFunc Now = {};  // empty: the system clock
};

// Takes the lock at path with this record, reclaiming it from a holder that Alive says is gone
// and retrying up to Attempts times. A record naming no holder counts as held while it is
// younger than one second. The lock's folder must exist. Of several callers that find one stale
// lock, one reclaims it and the others see it held: a reclaim guard that another process holds
// (or that a crashed one left, for its second) is waited for, not spent as an attempt; one still
// busy after two seconds gives LockFailed with ErrGuardBusy.
AcquireResult Acquire(const std::string& path, std::string_view record, const AcquireOptions& o);

// Creates the lock's folder (0700), then publishes the record at path unless a file is there:
// true when published. An existing file is (false, no error).
[[nodiscard]] Result<bool> Publish(const std::string& path, std::string_view record, mode_t mode);

struct Holder {
  int PID = 0;  // 0 when the record names no holder
  std::string Record;
  clock::Time ModTime;
  bool Exists = false;
  // Why the path holds no record that could be read ("it is a symbolic link", "it is a folder",
  // "it is not a regular file", "it is over 64 KiB"); empty for a regular file.
  std::string Unfit;
};

// The lock file as it stands, never followed through a link (a link is Unfit). A file that
// exists but cannot be read has PID 0 and no record.
Holder Read(const std::string& path);

// The holder's pid and true when the lock exists and names a pid that alive says holds it; else
// (0, false), also without alive.
std::pair<int, bool> LiveHolder(const std::string& path, const AliveFunc& alive);

// Lets go of a lock taken with this record: RemoveIfUnchanged.
bool Release(const std::string& path, std::string_view record);

// Deletes path, under one attempt at its guard, only while it still holds exactly these bytes.
// False when the guard was busy, the bytes changed (another holder took over) or the delete failed.
bool RemoveIfUnchanged(const std::string& path, std::string_view record);

// Deletes what stands at path, under one attempt at its guard, while it is the same entry that
// cannot hold a record (Holder's Unfit: a link, a folder, a FIFO, one over the cap); a folder only
// when empty. False when path holds a regular file, changed, or could not be removed.
bool RemoveUnfit(const std::string& path);

// Runs fn while holding "<path>.reclaim" (created with mode), creating path's folder first. A busy
// guard is waited out as Acquire waits it out, then ErrGuardBusy; a guard that cannot be taken at
// all is that error.
[[nodiscard]] Status WithGuard(const std::string& path, NowFunc now, mode_t mode,
                               const std::function<Status()>& fn);

namespace detail {
// For tests: called with "entry" once a look at a lock has its entry and before it reads the
// record, and with "looked" once Acquire has looked, before it judges what it saw, so a test can
// change the lock in those moments. Empty: nothing is called. Set it while no lock is taken.
void OnStep(std::function<void(std::string_view step)> hook);
}  // namespace detail

// "another process is changing this file"; compare with fault::Is.
const Err& ErrGuardBusy();

// The holder pid a record names: its first JSON value's "pid" when that is an integer literal
// from 1 to 2^31-1, else 0.
int PidOf(std::string_view record);

// The start token a record carries: its first JSON value's "start" when that is a text, else
// empty (a record that names no token).
std::string StartOf(std::string_view record);

}  // namespace brannox::lockfile
