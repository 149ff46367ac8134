#include "app/context.h"

#include <sys/stat.h>

#include "app/internal.h"
#include "run/run.h"

namespace brannox::app {

bool context::print(std::string_view text) {
  Status st = env.Stdout->Write(text);
  if (st.ok()) return true;
  logf("could not write to stdout ({})", reason(st.error()));
  return false;
}

void context::logLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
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
  std::string_view trace = panic->Stack;
  while (trace.ends_with('\n')) trace.remove_suffix(1);
  logLine(trace);
}

std::string reason(const fault::Err& err) {
  if (auto path_err = fault::As<fault::PathError>(err)) return path_err->Unwrap().Text();
  return err.Text();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where out can no longer be backed over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Joins the non-empty parts with "/" and cleans the result; all empty gives "".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) out.push_back('/');
    out.append(p);
    any = true;
  }
  return any ? cleanPath(out) : std::string();
}

}  // namespace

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
  if (!path.starts_with('/')) return cleanPath(join({base, path}));
  return cleanPath(path);
}

std::string agentsDir(const std::string& project) {
  return join({project, ".brannox", "agents"});
}

}  // namespace brannox::app
