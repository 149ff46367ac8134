#pragma once
// Message and conversation claims: small files in the machine folder that keep two sessions on
// one machine from delivering the same message, and keep each conversation with one live session.
// File-system failures never stop a delivery; only a live other session's claim does.

#include <memory>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "jsonx/jsonx.h"
#include "lockfile/lockfile.h"
#include "machine/machine.h"
#include "syncx/mutex.h"

namespace brannox::claims {

// A name that stays one plain entry of the claims folder: every character other than A-Z, a-z,
// 0-9, ".", "_" and "-" becomes "_", and a name that is empty or all dots gets a leading "_".
std::string SafeComponent(std::string_view text);

// Who holds a conversation; Found only when the claim names a live process.
struct Owner {
  int PID = 0;
  jsonx::Value Session;  // the claim's session_id as written, whatever its type
  bool Mine = false;     // the claim carries this run's session id
  bool Found = false;
};

struct Options {
  std::string Root = {};       // the claims folder; empty (no machine folder): all is claimed, no files
  std::string SessionID = {};  // this run's session, written into every claim
  int PID = 0;                 // the claimer: this process
  std::string Start = {};      // PID's start token, carried by every claim (empty: none)
  // Whether the process a claim names holds it, given its pid and the claim's bytes; empty: the
  // records' rule (registry::Lives) over the system's processes.
  lockfile::AliveFunc Alive = {};
  lockfile::NowFunc Now = {};  // empty: the system clock
};

// Shared by every courier of a run; safe to call from several tasks at once.
class Claims {
 public:
  explicit Claims(Options o);

  // True when the caller may deliver the message: no live other session holds it or its
  // conversation. Also records the conversation as this session's.
  bool ClaimMessage(std::string_view agent, const jsonx::Value& message_id,
                    const jsonx::Value& conversation_id);
  // Records this session as the conversation's holder unless a live other session holds it.
  void ClaimConversation(std::string_view agent, const jsonx::Value& conversation_id);
  // Deletes the message's claim, whoever wrote it.
  void ReleaseMessage(std::string_view agent, const jsonx::Value& message_id);
  // Deletes the conversation's claim when it is this session's.
  void ReleaseConversation(std::string_view agent, const jsonx::Value& conversation_id);
  Owner ConversationOwner(std::string_view agent, const jsonx::Value& conversation_id);

  const std::string& Root() const { return root_; }

 private:
  struct Claim;
  Claim read(const std::string& path) const;
  bool held_by_other(const Claim& c) const;
  bool mine(const Claim& c) const;
  std::string agent_dir(std::string_view agent) const;
  std::string message_path(std::string_view agent, const jsonx::Value& id) const;
  std::string conversation_path(std::string_view agent, const jsonx::Value& id) const;
  // At most once per 600 s per Claims value: deletes claims over a day old whose process is gone,
  // and any claim a week old.
  void sweep(std::string_view agent);

  const std::string root_;
  const std::string session_id_;
  const int pid_;
  const std::string start_;
  const lockfile::AliveFunc alive_;
  const lockfile::NowFunc now_;
  syncx::Mutex mu_;
  clock::Time last_sweep_ GUARDED_BY(mu_);
};

// The run's claims, rooted at "claims" in the machine folder, with the default liveness test and
// pid's start token.
std::shared_ptr<Claims> New(const machine::Locator& loc, std::string session_id, int pid,
                            lockfile::NowFunc now = {});

}  // namespace brannox::claims
