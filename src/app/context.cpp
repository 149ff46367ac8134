#include "app/context.h"

#include <sys/stat.h>

#include "app/internal.h"
#include "pathx/pathx.h"
#include "run/run.h"
#include "strx/strx.h"

namespace brannox::app {

bool context::print(std::string_view text) {
  Status st = env.Stdout->Write(text);
  if (st.ok()) return true;
  logf("could not write to stdout ({})", reason(st.error()));
  return false;
}

bool context::printLine(std::string_view line) {
  std::string whole = strx::CleanControls(line);
  whole.push_back('\n');
  return print(whole);
}

void context::logLine(std::string_view line) {
  // Lines carry names, answers and arguments from outside: cleaned here, once for every writer.
  std::string whole = strx::CleanControls(line);
  whole.push_back('\n');
  // Nowhere left to report a failing standard error.
  (void)env.Stderr->Write(whole);
}

void context::unexpected(const fault::Err& err) {
  logf("unexpected error: {}", err.Text());
  debugStack(err);
}

void context::debugStack(const fault::Err& err) {
  if (!args.Flags.Debug) return;
  auto panic = fault::As<run::PanicError>(err);
  if (!panic || panic->Stack.empty()) return;
  logLines(panic->Stack);
}

void context::logLines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string whole;
  for (std::string_view line : strx::Pieces(text, '\n')) whole.append(strx::CleanControls(line)).push_back('\n');
  (void)env.Stderr->Write(whole);
}

std::string reason(const fault::Err& err) {
  return fault::PathCauseText(err);
}

std::pair<std::string, int> projectDir(context& c) {
  const std::string& dir = c.args.Flags.Dir;
  if (dir.empty()) return {c.env.Cwd, 0};
  std::string path = resolvePath(c.env.Cwd, dir);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {path, 0};
  c.logf("--dir {} is not a directory", path);
  return {"", 64};
}

std::string resolvePath(const std::string& base, const std::string& path) {
  return pathx::Resolve(base, path);
}

std::string agentsDir(const std::string& project) {
  return pathx::Join(project, ".brannox", "agents");
}

}  // namespace brannox::app
