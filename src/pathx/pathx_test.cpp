#include "pathx/pathx.h"

#include <gtest/gtest.h>

namespace brannox::pathx {
namespace {

// Each row is one path and what Go's filepath.Clean, Dir and Base say of it on Unix.
TEST(Paths, CleanDirBase) {
  struct {
    std::string_view path;
    std::string_view clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {".", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"a//b", "a/b", "a", "b"},
      {"dir/", "dir", "dir", "dir"},
      {"/a", "/a", "/", "a"},
      {"/a/", "/a", "/a", "a"},
      {"..", "..", ".", ".."},
      {"../..", "../..", "..", ".."},
      {"/..", "/", "/", ".."},
      {"/a/../..", "/", "/", ".."},
      {"/../a", "/a", "/", "a"},
      {"a/..", ".", "a", ".."},
      {"a/../..", "..", ".", ".."},
      {"../../a", "../../a", "../..", "a"},
      {"../a/..", "..", "../a", ".."},
      {"a/b/../c", "a/c", "a", "c"},
      {"a/b/c/../../d", "a/d", "a", "d"},
      {"/a/b/../../..", "/", "/", ".."},
      {"./a/./b/.", "a/b", "a/b", "."},
      {"..a/.b", "..a/.b", "..a", ".b"},
      {"a/...", "a/...", "a", "..."},
      {"//x///y", "/x/y", "/x", "y"},
      {"x/y//", "x/y", "x/y", "y"},
      {"a//b/", "a/b", "a/b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.path), c.clean) << "Clean(\"" << c.path << "\")";
    EXPECT_EQ(Dir(c.path), c.dir) << "Dir(\"" << c.path << "\")";
    EXPECT_EQ(Base(c.path), c.base) << "Base(\"" << c.path << "\")";
  }
}

TEST(Paths, Join) {
  struct {
    std::initializer_list<std::string_view> elems;
    std::string_view want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "b"}, "a/b"},
      {{"", "b"}, "b"},
      {{"a", ""}, "a"},
      {{"", "/b"}, "/b"},
      {{"/", "a"}, "/a"},
      {{"a/", "b"}, "a/b"},
      {{"a/", "/b"}, "a/b"},
      {{"/home/u/", ".config", "brannox"}, "/home/u/.config/brannox"},
      {{"/work/p", "../q/./a.json"}, "/work/q/a.json"},
      {{"a", ".."}, "."},
      {{"/", ".."}, "/"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto e : c.elems) shown += "\"" + std::string(e) + "\" ";
    EXPECT_EQ(Join(c.elems), c.want) << shown;
  }
  // The variadic form takes any mix of string kinds.
  std::string dir = "/x";
  EXPECT_EQ(Join(dir, "y", std::string_view("z.json")), "/x/y/z.json");
}

// Each row is what Go's filepath.Rel answers on Unix.
TEST(Paths, Rel) {
  struct {
    std::string_view base, target;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"/a/b", "/a/b", true, "."},
      {"/a/b/", "/a/b/c/d", true, "c/d"},
      {"/a/b", "/a/c", true, "../c"},
      {"/a/b", "/a/bc", true, "../bc"},
      {"/a/b", "/", true, "../.."},
      {"/", "/x", true, "x"},
      {"/a/b", "/a/b/..c", true, "..c"},
      {".", "a/b", true, "a/b"},
      {"a", "b", true, "../b"},
      {"..", "a", false, ""},
      {"../a", "b", false, ""},
      {"/a", "b", false, ""},
      {"a", "/b", false, ""},
      {"/a/./b/../c", "/a/c/d", true, "d"},
  };
  for (const auto& c : cases) {
    std::string got;
    const bool ok = Rel(c.base, c.target, got);
    EXPECT_EQ(ok, c.ok) << c.base << " -> " << c.target;
    if (ok && c.ok) {
      EXPECT_EQ(got, c.want) << c.base << " -> " << c.target;
    }
  }
}

}  // namespace
}  // namespace brannox::pathx
