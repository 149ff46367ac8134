// Where a saved file may go, and its placing under a name that was free. Everything after the
// folder is chosen goes through the folder's handle, so a folder swapped for a link meanwhile
// cannot steer a write elsewhere.

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lockfile/owner.h"
#include "mediatool/mediatool.h"
#include "pathx/pathx.h"
#include "savetool/internal.h"
#include "strx/strx.h"

namespace brannox::savetool {

namespace {

// Relative to the project. It is the folder used when none is named, and the one in which
// targetFolder puts a .gitignore.
constexpr std::string_view kDownloads = ".brannox/downloads";
constexpr mode_t kFolderMode = 0755;

// The tools run commands from these folders or take instructions from them.
constexpr std::array<std::string_view, 6> kToolFolders = {".git",    ".claude",   ".codex",
                                                          ".cursor", ".opencode", ".vscode"};

std::string reason(const Err& err) {
  return fault::PathCauseText(err);
}

// The refusal for a target inside any project's .brannox folder or the project's tools' folders;
// empty when it is not.
std::string guarded(const std::string& target, const std::string& project) {
  if (mediatool::InAgentsData(target)) {
    return fmt::format(
        "{} is inside the project's .brannox folder, where agent tokens and configs live; save into "
        ".brannox/downloads or another folder. Nothing was saved.",
        target);
  }
  if (project.empty()) return "";
  // The target has its links resolved already, so the project must be resolved too; a project
  // reached through a link would otherwise not be seen to contain it.
  const std::string p = resolvedPath(pathx::Clean(project));
  std::string rel;
  if (!mediatool::Within(p, target) || !pathx::Rel(p, target, rel) || rel == ".") return "";
  // Every step is tested, so a/.git/hooks is refused at its second one. Case is ignored because
  // .GIT and .git are one folder on a file system that folds case.
  for (std::string_view step : strx::Split(rel, '/')) {
    for (std::string_view f : kToolFolders) {
      if (strx::EqualFoldASCII(step, f)) {
        return fmt::format(
            "{} is inside the project's {} folder, which the AI tools run commands or take instructions "
            "from; "
            "name another folder. Nothing was saved.",
            target, f);
      }
    }
  }
  return "";
}

}  // namespace

// Compares the folder now found at path with the one held open, and counts a failed stat as a
// change. The answer holds only for the moment of the call, so callers ask again around their
// later steps.
bool destination::unchanged() const {
  struct stat at_path;
  if (::stat(path.c_str(), &at_path) != 0) return false;
  auto held = root.Stat(".");
  return held.ok() && fsx::SameFile(at_path, *held);
}

// O_EXCL means that only a file created here is written: a .gitignore that is already there,
// whatever it says, is left alone and counts as success.
Status destination::ignore() const {
  auto f = root.OpenFile(".gitignore", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!f.ok()) {
    if (fault::Is(f.error(), fault::Errno(EEXIST))) return {};
    return f.error();
  }
  Status w = fsx::WriteAll(f->Fd(), "*\n", f->Path());
  Status c = f->Close();
  if (w.ok() && c.ok()) return {};
  // A half-written file must go, or the next call would meet EEXIST and take it for a finished
  // one.
  Status r = root.Remove(".gitignore");
  (void)r;
  if (!w.ok() && !c.ok()) return fault::Plain(w.error().Text() + "; " + c.error().Text());
  return w.ok() ? c.error() : w.error();
}

// The name must still lead to a regular file, and to the same one whose facts download read from
// its open descriptor.
bool verifiedFile::unchanged(const fsx::Root& root) const {
  auto st = root.Stat(name);
  return st.ok() && S_ISREG(st->st_mode) && fsx::SameFile(*st, facts);
}

// Resolves a path whose last steps may not exist yet: the nearest existing ancestor is resolved
// and the remaining steps are joined on. If /p/link points to /q and "new" does not exist,
// /p/link/new/x becomes /q/new/x. A path that cannot be resolved comes back as given.
std::string resolvedPath(const std::string& path) {
  std::string existing = path;
  struct stat st;
  // lstat, so that a link with a missing target counts as existing; with stat the walk would pass
  // over it and treat its name as a folder still to be made.
  while (::lstat(existing.c_str(), &st) != 0) {
    const std::string parent = pathx::Dir(existing);
    if (parent == existing) return path;
    existing = parent;
  }
  std::string real;
  if (!mediatool::RealPath(existing, real)) return path;
  std::string rest;
  if (!pathx::Rel(existing, path, rest)) return path;
  return pathx::Join(real, rest);
}

// Chooses the folder, resolves it, refuses guarded places, then makes and opens it through the
// handle of the first allowed root that contains it. After that root is found a failure is final;
// later roots are not tried.
Result<destination> targetFolder(std::string_view folder, const std::string& project,
                                 const std::vector<std::string>& roots) {
  std::string f(folder);
  if (f.empty()) {
    if (project.empty()) {
      return fault::Plain("There is no project folder here; name a folder inside the machine's temp folder.");
    }
    f = pathx::Join(project, kDownloads);
  } else if (!f.starts_with('/')) {
    if (project.empty())
      return fault::Plain("folder must be an absolute path here: there is no project folder.");
    f = pathx::Join(project, f);
  }
  // Resolved before the tests below, so they judge the place a write would reach and not the name
  // of a link to it.
  const std::string target = resolvedPath(pathx::Clean(f));
  if (std::string refusal = guarded(target, project); !refusal.empty()) return fault::Plain(refusal);

  for (const std::string& allowed : roots) {
    std::string r;
    if (!mediatool::RealPath(allowed, r) || !mediatool::Within(r, target)) continue;
    auto outer = fsx::Root::Open(r);
    if (!outer.ok())
      return fault::Plain(fmt::format("Could not open the folder {} ({}).", target, reason(outer.error())));
    std::string rel;
    if (!pathx::Rel(r, target, rel)) {
      return fault::Plain(fmt::format("Could not resolve the folder {} (not inside {}).", target, r));
    }
    if (rel != ".") {
      if (Status s = outer->MkdirAll(rel, kFolderMode); !s.ok()) {
        return fault::Plain(fmt::format("Could not make the folder {} ({}).", target, reason(s.error())));
      }
    }
    auto inner = outer->OpenDir(rel);
    if (!inner.ok())
      return fault::Plain(fmt::format("Could not open the folder {} ({}).", target, reason(inner.error())));
    destination d{target, std::move(*inner)};
    // Decided on what was opened, not only on the path checked before: a folder swapped for a
    // link in between (one into .brannox/agents, say) is another folder than the target.
    auto opened = d.root.OpenedPath();
    if (!d.unchanged() || !opened.ok() || *opened != target) {
      return fault::Plain("The destination folder changed while opening it; nothing was saved.");
    }
    // Both sides are resolved paths. Only the downloads folder gets a .gitignore, also when the
    // caller named it outright; other folders are left as they are.
    if (!project.empty() && target == resolvedPath(pathx::Join(project, kDownloads))) {
      if (Status s = d.ignore(); !s.ok()) {
        return fault::Plain(
            fmt::format("Could not write {} ({}).", pathx::Join(target, ".gitignore"), reason(s.error())));
      }
    }
    return d;
  }
  return fault::Plain(
      fmt::format("{} is outside the folders files can be saved in: {}.", target, fmt::join(roots, ", ")));
}

// Builds prefix, owner tag, hyphen, random letters and suffix, the form that temporaryOwner takes
// apart; change the two together.
Result<std::string> temporaryName() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char buf[17];  // 136 bits, of which 130 are used
  if (RAND_bytes(buf, sizeof buf) != 1) return fault::Plain("the system's random source failed");
  std::string out = std::string(kTemporaryPrefix) + lockfile::OwnerTag() + "-";
  const std::size_t end = out.size() + kTemporaryRandom;
  unsigned bits = 0, acc = 0;
  for (unsigned char b : buf) {
    // Eight bits go in and five come out per letter: the first byte gives one letter and leaves 3
    // bits, the second makes 11, gives two letters and leaves 1. Used bits stay in acc above the
    // rest, and the mask drops them. The 130 bits used make 26 letters.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < end) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 0x1F];
    }
  }
  return out + std::string(kTemporarySuffix);
}

// Returns the owner tag, or nothing if the name does not have the form temporaryName gives. The
// parts are measured from the end, so the tag may contain hyphens itself. The result is a view
// into name and lives no longer than that text.
std::optional<std::string_view> temporaryOwner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  // At this length or less there would be no room for a tag before the hyphen, so an empty owner
  // is refused as well.
  if (name.size() <= kTemporaryRandom + 1 || name[name.size() - kTemporaryRandom - 1] != '-')
    return std::nullopt;
  for (char ch : name.substr(name.size() - kTemporaryRandom)) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7'))) return std::nullopt;
  }
  return name.substr(0, name.size() - kTemporaryRandom - 1);
}

// Claims a free name with an empty placeholder, then renames the temporary file over it. A plain
// rename would replace a file that already has the name; the exclusive create passes over it. On
// failure the temporary file is not cleaned up here.
Result<std::string> place(const verifiedFile& file, const destination& dest, std::string_view name) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string candidate =
        attempt == 1 ? std::string(name) : fitName(name, fmt::format(" ({})", attempt));
    auto placeholder = dest.root.OpenFile(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!placeholder.ok()) {
      // Only a taken name leads to another try, the second with " (2)" and so on up to
      // kMaxAttempts; any other error would meet the next name too.
      if (fault::Is(placeholder.error(), fault::Errno(EEXIST))) continue;
      return placeholder.error();
    }
    if (Status c = placeholder->Close(); !c.ok()) {
      (void)dest.root.Remove(candidate);
      return c.error();
    }
    // The last look before the rename: the folder must still be at its path, and the temporary
    // name must still lead to the verified file.
    if (!dest.unchanged() || !file.unchanged(dest.root)) {
      (void)dest.root.Remove(candidate);
      return fault::Plain("the destination folder or temporary file changed");
    }
    if (Status r = dest.root.Rename(file.name, candidate); !r.ok()) {
      (void)dest.root.Remove(candidate);
      return r.error();
    }
    // After the rename the candidate is the saved file and no longer the placeholder, so the
    // removal below deletes the file itself when the returned path would not lead to it.
    if (dest.unchanged()) return pathx::Join(dest.path, candidate);
    (void)dest.root.Remove(candidate);
    return fault::Plain("the destination folder changed");
  }
  return fault::Plain(fmt::format("no free name for {}", name));
}

}  // namespace brannox::savetool
