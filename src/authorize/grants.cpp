/*
 * Turns the grants of an approved answer into agent config files and does the work that follows. A
 * grant must pass checkGrant before its name is used in a path; saveGrant then merges the token
 * into the agent's old file, and the names that were saved go to afterGrants. Failures are printed
 * through out and end only the grant or step they belong to, so a refused grant does not stop the
 * next one. ensureWritable stands apart: it tests a folder and hands back the cleanup for what it
 * created.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "agentcfg/agentcfg.h"
#include "authorize/internal.h"
#include "fsx/fsx.h"
#include "pathx/pathx.h"
#include "session/session.h"
#include "strx/strx.h"

namespace brannox::authorize {

namespace {

// Tells an absent file from one that exists but cannot be read; the callers go on normally only
// with the first.
bool not_found(const Err& e) {
  return fault::Is(e, fault::FromErrno(ENOENT));
}

// Members the platform's grant must not leave behind: the MCP URL follows from host, and the
// others are older formats' runtime settings.
constexpr std::string_view kDropped[] = {"mcp_url", "api_base", "reverb"};

}  // namespace

std::string reason(const Err& err) {
  return fault::PathCauseText(err);
}

// Appends a plain s, so word must have a regular plural; 0 gives "0 agents".
std::string plural(std::size_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::vector<jsonx::Object> grantsOf(const jsonx::Object& data) {
  const jsonx::Value* grants = data.Find("grants");
  // A missing member and one that is not a list both end as null here.
  const jsonx::List* list = grants ? grants->AsList() : nullptr;
  if (!list || list->empty()) return {data};
  std::vector<jsonx::Object> out;
  for (const jsonx::Value& item : *list) out.push_back(item.AsObject());
  return out;
}

// The first check that fails decides the line, in the order username, token, mcp_url. The mcp_url
// has to be present and usable although the Grant does not carry it.
std::variant<Grant, std::string> checkGrant(const jsonx::Object& grant) {
  auto [username, has_name] = grant.Get("username");
  const std::string* name = username.AsString();
  // name is null for a value that is not a string. So null and "" count as missing, while 12345
  // passes this test and is refused below with its text in the message.
  if (!has_name || username.IsNone() || (name && name->empty())) {
    return "the platform's grant is missing username — nothing was saved";
  }
  // The name becomes a file name: only the username rule keeps it inside the agents folder.
  if (!name || !agentcfg::ValidUsername(*name)) {
    return fmt::format(
        "the platform's grant names the agent \"{}\", which is not a valid username — nothing was saved",
        jsonx::ToString(username));
  }
  // A member that is not a string reads as empty, so a token of 42 is reported as missing.
  std::string token = grant.String("token");
  if (token.empty()) return "the platform's grant is missing token — nothing was saved";
  const std::string mcp_url = grant.String("mcp_url");
  if (mcp_url.empty()) return "the platform's grant is missing mcp_url — nothing was saved";
  if (!agentcfg::UsableURL(mcp_url))
    return "the platform's grant has an mcp_url that is not a URL — nothing was saved";
  return Grant{*name, std::move(token)};
}

// Returns only the names whose files were written, in the order of the grants. A name granted
// twice is saved twice: the later token stays, and the name is listed twice.
std::vector<std::string> flow::saveGrants(const jsonx::Object& data) {
  std::vector<std::string> names;
  for (const jsonx::Object& grant : grantsOf(data)) {
    if (!grant) {
      out("the platform's grants list holds something that is not a grant — skipped");
      continue;
    }
    if (auto name = saveGrant(grant)) names.push_back(*name);
  }
  return names;
}

std::optional<std::string> flow::saveGrant(const jsonx::Object& grant) {
  auto checked = checkGrant(grant);
  if (auto* why = std::get_if<std::string>(&checked)) {
    out(*why);
    return std::nullopt;
  }
  const Grant& g = std::get<Grant>(checked);
  // Both references point into checked, which has to stay alive and unchanged until the end.
  const std::string* name = &g.username;
  const std::string& token = g.token;

  const std::string path = pathx::Join(opts.AgentsDir, *name + ".json");
  jsonx::Object cfg = jsonx::NewObject();
  auto old = fsx::ReadFile(path, fsx::kConfig);
  if (!old.ok() && !not_found(old.error())) {
    out(fmt::format(
        "{} cannot be read ({}) — nothing was saved; the agent's settings would have been lost. Fix "
        "the file's permissions and run brannox add again (an approved code works once)",
        path, reason(old.error())));
    return std::nullopt;
  }
  if (old.ok()) {
    // A file that does not decode is replaced: the approved token is worth more than its bytes.
    if (auto decoded = jsonx::DecodeObject(*old); decoded.ok()) cfg = *decoded;
    for (std::string_view key : kDropped) cfg.Delete(key);
  }
  auto origin = agentcfg::Origin(opts.Host);
  if (origin.ok() && *origin != agentcfg::DefaultOrigin) {
    cfg.Set("host", *origin);
  } else {
    cfg.Delete("host");
  }
  // Set replaces an existing key where it stands and puts a new one at the end, so the old file
  // keeps its order.
  cfg.Set("token", token);

  // The folder is made only now, after the checks and the read, so a refused grant leaves nothing
  // on disk.
  Status st = fsx::MkdirAll(opts.AgentsDir, 0700);
  if (st.ok()) st = agentcfg::Save(path, cfg);
  if (!st.ok()) {
    out(fmt::format(
        "could not save the approved agent to {} ({}) — nothing was saved; fix the folder and run "
        "brannox add again (an approved code works once)",
        path, reason(st.error())));
    return std::nullopt;
  }
  return *name;
}

// No step here undoes a save: a failed completion is reported and the next agent still gets its
// turn.
void flow::afterGrants(const ctx::Ctx& c, const std::vector<std::string>& names) {
  keepOutOfGit();
  for (const std::string& name : names) {
    out(fmt::format("wrote {} (agent: {}, mode 600)", pathx::Join(opts.AgentsDir, name + ".json"), name));
  }
  if (machine::RememberHost(opts.Locator, opts.Host).ok()) {
    out(fmt::format("remembered {} as this machine's platform (override with --host)", opts.Host));
  }
  for (const std::string& name : names) {
    Err err = complete(c, name);
    if (!err) continue;
    if (names.size() == 1) {
      out(fmt::format("install completion incomplete ({}) — re-run authorize to retry; the token is saved",
                      err));
    } else {
      out(fmt::format(
          "install completion incomplete for {} ({}) — re-run authorize to retry; the token is saved", name,
          err));
    }
  }
}

// Looks for a whole line that is exactly ".brannox/". A line ".brannox", or one that ends in a
// carriage return, does not match, so the entry is added after it.
void flow::keepOutOfGit() {
  const std::string path = pathx::Join(opts.Project, ".gitignore");
  auto text = fsx::ReadFile(path, fsx::kToolFile);
  if (!text.ok() && not_found(text.error())) return;
  // st carries a failed read past the append, so read and write failures share the one message at
  // the end.
  Status st = text.ok() ? Status() : Status(text.error());
  if (st.ok()) {
    for (std::string_view line : strx::Split(*text, '\n')) {
      if (line == ".brannox/") return;
    }
    // The leading line break keeps the entry off an unfinished last line: "a" becomes
    // "a\n.brannox/\n". After a finished line it leaves one empty line.
    st = appendText(path, "\n.brannox/\n");
    if (st.ok()) {
      out("added .brannox/ to .gitignore");
      return;
    }
  }
  out(fmt::format("could not update .gitignore ({}) — add .brannox/ to it yourself", reason(st.error())));
}

Status appendText(const std::string& path, std::string_view text) {
  // O_APPEND puts the bytes at the file's current end, even when another program has added to it
  // since it was read.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fault::PathErr("open", path, errno);
  Status wrote = fsx::WriteAll(fd, text, path);
  // Closed before the write's result is looked at, so the descriptor is released on both paths; a
  // write error wins over a close error.
  int closed = ::close(fd);
  if (!wrote.ok()) return wrote;
  if (closed != 0 && errno != EINTR) return fault::PathErr("close", path, errno);
  return {};
}

Result<std::function<void()>> ensureWritable(const std::string& folder) {
  // The folders that do not exist yet, deepest first.
  std::vector<std::string> made;
  // This has to run before MkdirAll, since afterwards new and old folders look alike. If only /p
  // exists, /p/a/b gives "/p/a/b", "/p/a". Any error other than ENOENT ends the walk, as does the
  // root, which is its own parent.
  for (std::string p = folder;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    made.push_back(p);
    std::string parent = pathx::Dir(p);
    if (parent == p) break;
    p = parent;
  }
  // Holds its own copy of made, because the caller runs it after this function has returned.
  auto remove_made = [made] {
    // A folder that holds something now fails to go, which is what we want.
    for (const std::string& p : made) (void)::rmdir(p.c_str());
  };

  Status st = fsx::MkdirAll(folder, 0700);
  if (st.ok()) {
    const std::string probe = pathx::Join(folder, std::string(kProbePrefix) + session::NewUUID());
    // O_EXCL refuses a name that already exists, so the unlink below can only remove a file that
    // this call made.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      st = fault::PathErr("open", probe, errno);
    } else {
      Err closed = ::close(fd) != 0 ? fault::PathErr("close", probe, errno) : Err();
      // Tried even when the close failed, so that the probe does not stay behind; if both fail,
      // both errors are reported.
      Err deleted = ::unlink(probe.c_str()) != 0 ? fault::PathErr("remove", probe, errno) : Err();
      if (closed && deleted) {
        st = fault::Errorf("{}; {}", closed, deleted);
      } else if (closed || deleted) {
        st = closed ? closed : deleted;
      }
    }
  }
  if (!st.ok()) {
    // The caller gets no cleanup function with an error, so the new folders have to go here.
    remove_made();
    return st.error();
  }
  return std::function<void()>(remove_made);
}

}  // namespace brannox::authorize
