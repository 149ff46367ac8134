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

}  // namespace
}  // namespace brannox::pathx
