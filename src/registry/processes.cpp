/*
 * Answers questions about a pid from what the system reports: its parent and start token, its
 * executable, its owner. SystemProcesses implements the Processes interface on top of such
 * lookups, and Lives and WriterToken work through that interface, so a fake can stand in for the
 * system. A failed lookup becomes false or an empty token there, while Info, Program and Terminate
 * hand back an error.
 */
#include "registry/processes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "pathx/pathx.h"
#include "procenv/procenv.h"

namespace brannox::registry {

namespace {

const Err& no_such_process() {
  static const Err e = fault::Plain("registry: no such process");
  return e;
}

const std::string& own_name() {
  // Looked up once and kept for the life of the process; a failure is kept too, as an empty name
  // that ThisProgram does not match against.
  static const std::string name = [] {
    auto self = Program(::getpid());
    return self.ok() ? pathx::Base(*self) : std::string();
  }();
  return name;
}

}  // namespace

SystemProcesses::SystemProcesses(std::string name) : name_(std::move(name)) {}

bool SystemProcesses::ThisProgram(int pid) {
  if (pid < 1) return false;
  auto theirs = Program(pid);
  if (!theirs.ok()) return false;
  const std::string base = pathx::Base(*theirs);
  const std::string& also = name_.empty() ? own_name() : name_;
  return base == kProgramName || (!also.empty() && base == also);
}

bool Lives(Processes& procs, int pid, std::string_view start, Runs runs) {
  if (pid < 1) return false;
  auto info = procs.Info(pid);
  if (!info.ok()) return false;
  if (!start.empty() && info->Start != start) return false;
  if (runs == Runs::AnyProgram) return !start.empty();
  return procs.ThisProgram(pid);
}

std::string WriterToken(Processes& procs, int pid) {
  auto info = procs.Info(pid);
  return info.ok() ? info->Start : std::string();
}

bool Ours(int pid) {
  struct stat st;
  return pid >= 1 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

Result<ProcInfo> SystemProcesses::Info(int pid) {
  auto stat = procenv::ReadProcStat(pid);
  if (!stat || stat->State == 'Z' || stat->State == 'X') return no_such_process();
  ProcInfo info;
  info.Parent = stat->Parent;
  info.Start = procenv::StartToken(*stat);
  return info;
}

Result<std::string> Program(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(PATH_MAX + 32);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return fault::PathErr("readlink", link, errno);
  std::string path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  // "/opt/brannox (deleted)" has 22 characters and loses the 10 of the suffix, which leaves
  // "/opt/brannox", so a program whose file was replaced while it ran keeps its base name.
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

Status Terminate(int pid) {
  // kill takes 0 and negative numbers as process groups or as every process it may signal, so they
  // must stop here.
  if (pid < 1) return no_such_process();
  if (::kill(pid, SIGKILL) != 0)
    return fault::Wrap(fault::FromErrno(errno), "terminate process " + std::to_string(pid));
  return {};
}

}  // namespace brannox::registry
