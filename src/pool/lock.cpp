// The courier lock's record, and stopping its holder: a live holder is the process that wrote the
// record only when it passes the records' liveness rule and is no session started by hand, and it
// is signalled only when the record carries its start token, so a pid reused by another program,
// a record that names a pid alone, or a forged record never gets a signal.

#include <chrono>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "lockfile/lockfile.h"
#include "pool/internal.h"
#include "pool/lock.h"

namespace brannox::pool {

namespace {

constexpr auto kYoung = std::chrono::seconds(1);
constexpr mode_t kLockMode = 0666;
constexpr int kLockAttempts = 2;

// The record as lock readers take it: its first JSON value, when that is an object.
jsonx::Object recordObject(std::string_view record) {
  auto v = jsonx::DecodeFirst(record);
  return v.ok() ? v->AsObject() : jsonx::Object();
}

}  // namespace

Result<std::string> LockRecord(int pid, const std::string& kind, clock::Time now,
                               registry::Processes* procs) {
  jsonx::Object rec = jsonx::NewObject();
  rec.Set("pid", pid);
  rec.Set("kind", kind);
  rec.Set("started_at", now.ISOMillis());
  const std::string start = procs ? registry::WriterToken(*procs, pid) : "";
  if (!start.empty()) rec.Set("start", start);
  return jsonx::Encode(rec, "");
}

bool HoldsLock(Processes& procs, int pid, std::string_view record) {
  return registry::Lives(procs, pid, lockfile::StartOf(record)) && !procs.HandStarted(pid);
}

lockfile::AliveFunc LockHolders(Processes& procs) {
  return [&procs](int pid, std::string_view record) { return HoldsLock(procs, pid, record); };
}

lockfile::AcquireResult TakeLock(const std::string& lock_path, std::string_view record, int pid,
                                 Processes& procs) {
  return lockfile::Acquire(
      lock_path, record,
      {.Mode = kLockMode, .Self = pid, .Attempts = kLockAttempts, .Alive = LockHolders(procs)});
}

StopReport StopCourier(const std::string& lock_path, bool all, Processes& procs, clock::Time now) {
  lockfile::Holder h = lockfile::Read(lock_path);
  if (!h.Exists) return {NoCourier, 0, nullptr};
  if (h.PID == 0) {
    // A file that exists but cannot be read counts as absent: nothing is known of its holder.
    if (h.Record.empty() && !fsx::ReadFile(lock_path, fsx::kRecord).ok()) return {NoCourier, 0, nullptr};
    // The record may still be being written. One dated ahead of now is not young, or it would
    // never be cleared.
    clock::Duration age = now.Sub(h.ModTime);
    if (age.count() >= 0 && age < kYoung) return {NoCourier, 0, nullptr};
    lockfile::RemoveIfUnchanged(lock_path, h.Record);
    return {LockCleared, 0, nullptr};
  }
  // A pid without its start token may name any process of this program, a tool's bridge among
  // them: such a record is cleared, never acted on.
  if (!lockfile::StartOf(h.Record).empty() && HoldsLock(procs, h.PID, h.Record)) {
    if (!all && recordObject(h.Record).String("kind") == "pool") return {InsidePool, h.PID, nullptr};
    // Its lock may be genuine: it stays, and the process is not touched.
    if (!procs.Ours(h.PID)) return {StopFailed, h.PID, fault::Plain("it runs under another account")};
    // The lock file is left to the stopping courier, which releases it itself.
    Status st = procs.Terminate(h.PID);
    if (st.ok()) return {CourierStopped, h.PID, nullptr};
    if (procs.Alive(h.PID)) return {StopFailed, h.PID, st.error()};
  }
  lockfile::RemoveIfUnchanged(lock_path, h.Record);
  return {LockCleared, h.PID, nullptr};
}

}  // namespace brannox::pool
