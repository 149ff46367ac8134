// Errors, stream choices and program lookup of the child runner.
#include "procenv/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pathx/pathx.h"
#include "procenv/spawn.h"
#include "strx/strx.h"

namespace brannox::procenv {

namespace {

// Recognised by address: ExecError and NotRunnableError compare a target with the one instance
// that ErrNotFound hands out, so another object of this type would not match.
class NotFoundError : public fault::ErrorBase {
 public:
  std::string Text() const override { return "executable file not found in $PATH"; }
  bool HasKind(fault::Kind k) const override { return k == fault::KindMissing; }
};

class TimeoutError : public fault::ErrorBase {
 public:
  std::string Text() const override { return "the program ran past its time limit and was killed"; }
  bool HasKind(fault::Kind k) const override { return k == fault::KindTimeout; }
};

// An exec that failed; a missing file counts as a program not found.
class ExecError : public fault::PathError {
 public:
  ExecError(std::string path, int code)
      : PathError("fork/exec", std::move(path), fault::FromErrno(code)), code_(code) {}
  // Exec also reports ENOENT when a script's interpreter is missing, so that counts as a program
  // not found too.
  bool Matches(const ErrorBase& target) const override {
    return code_ == ENOENT && &target == ErrNotFound().get();
  }
  bool HasKind(fault::Kind k) const override { return code_ == ENOENT && k == fault::KindMissing; }

 private:
  int code_;
};

// Why a program named by its path cannot run ("permission denied"); it still counts as a
// program not found.
class NotRunnableError : public fault::Errno {
 public:
  explicit NotRunnableError(int code) : Errno(code) {}
  // Matches both the shared not-found error and its own errno, so a caller can still tell EACCES
  // apart.
  bool Matches(const ErrorBase& target) const override {
    return &target == ErrNotFound().get() || Errno::Matches(target);
  }
  bool HasKind(fault::Kind k) const override { return k == fault::KindMissing; }
};

// 0, or why path is not a program we may run.
int check_executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Folders usually carry execute bits, where they mean search, so the bits alone would let one
  // pass.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  // AT_EACCESS checks with the effective user and group, as exec does; the default would use the
  // real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

const Err& ErrNotFound() {
  static const Err e(std::make_shared<NotFoundError>());
  return e;
}

const Err& ErrTimeout() {
  static const Err e(std::make_shared<TimeoutError>());
  return e;
}

std::string ExitError::Text() const {
  if (Signal == 0) return "exit status " + std::to_string(Code);
  // Null for a number without a description, which then reads "signal N". SIGKILL's "Killed"
  // becomes "signal: killed".
  const char* d = ::sigdescr_np(Signal);
  std::string name = d ? d : "signal " + std::to_string(Signal);
  if (!name.empty()) name[0] = strx::LowerASCII(name[0]);
  return "signal: " + name + (Core ? " (core dumped)" : "");
}

// text_ holds the bytes to feed here but a path in File, so it can only be read together with the
// kind.
Stdio Stdio::Input(std::string bytes) {
  Stdio s(Kind::Input);
  s.text_ = std::move(bytes);
  return s;
}

Stdio Stdio::Capture(std::size_t limit) {
  Stdio s(Kind::Capture);
  s.limit_ = limit;
  return s;
}

Stdio Stdio::Head(std::size_t limit) {
  Stdio s(Kind::Head);
  s.limit_ = limit;
  return s;
}

Stdio Stdio::Fd(int fd) {
  Stdio s(Kind::Fd);
  s.fd_ = fd;
  return s;
}

Stdio Stdio::File(std::string path) {
  Stdio s(Kind::File);
  s.text_ = std::move(path);
  return s;
}

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  std::string n(name);
  // A name with a slash skips the search and is returned unchanged, so a relative one still
  // depends on the current folder.
  if (n.find('/') != std::string::npos) {
    int e = check_executable(n);
    if (e == 0) return n;
    return Err(std::make_shared<fault::TextError>("exec: " + strx::Quote(n) + ": " + fault::ErrnoText(e),
                                                  Err(std::make_shared<NotRunnableError>(e))));
  }
  if (!n.empty()) {
    for (std::string_view dir : strx::Split(path_list, ':')) {
      // An empty or relative entry means the current folder, which is never searched.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = pathx::Join(dir, n);
      // A candidate that fails is passed over and its reason dropped, so a file without execute
      // bits does not hide a good one in a later folder; if none is found, the answer is "not
      // found" and not "permission denied".
      if (check_executable(candidate) == 0) return candidate;
    }
  }
  return Err(std::make_shared<fault::TextError>(
      "exec: " + strx::Quote(n) + ": executable file not found in $PATH", ErrNotFound()));
}

Result<std::string> LookPath(std::string_view name) {
  // An unset PATH acts like an empty one: bare names are not found, while names with a slash still
  // work.
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path ? path : "");
}

// Only the Exec stage yields ExecError. A missing working folder also gives ENOENT, and reporting
// it as chdir on plan.dir keeps it from passing for a missing program.
Err StageError(Stage stage, int code, const Plan& plan) {
  switch (stage) {
    case Stage::Exec:
      return ExecError(plan.path, code);
    case Stage::Chdir:
      return fault::PathErr("chdir", plan.dir, code);
    default:
      return fault::PathErr("fork/exec", plan.path, code);
  }
}

}  // namespace brannox::procenv
