#include "pathx/pathx.h"

namespace brannox::pathx {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t floor = 0;  // out[:floor] is never backed over: the root or leading ".." elements
  if (rooted) {
    out.push_back('/');
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string out;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) out.push_back('/');
    out.append(e);
    any = true;
  }
  return any ? Clean(out) : std::string();
}

std::string Resolve(std::string_view base, std::string_view path) {
  if (!path.starts_with('/')) return Join(base, path);
  return Clean(path);
}

bool Rel(std::string_view base, std::string_view target, std::string& out) {
  std::string b = Clean(base);
  const std::string t = Clean(target);
  if (b == t) {
    out = ".";
    return true;
  }
  if (b == ".") b.clear();
  const bool b_rooted = !b.empty() && b[0] == '/';
  const bool t_rooted = !t.empty() && t[0] == '/';
  if (b_rooted != t_rooted) return false;
  // Walk both element by element to the end of their common leading part.
  const std::size_t bl = b.size(), tl = t.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (std::string_view(t).substr(t0, ti - t0) != std::string_view(b).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(b).substr(b0, bi - b0) == "..") return false;
  if (b0 != bl) {
    // Every element of base left over is one ".." step.
    std::size_t seps = 0;
    for (std::size_t i = b0; i < bl; ++i) {
      if (b[i] == '/') ++seps;
    }
    std::string r = "..";
    for (std::size_t i = 0; i < seps; ++i) r += "/..";
    if (t0 != tl) r += "/" + t.substr(t0);
    out = r;
    return true;
  }
  out = t.substr(t0);
  return true;
}

}  // namespace brannox::pathx
