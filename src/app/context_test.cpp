/*
 * Tests the command context and its path helpers against real folders, a real closed pipe and
 * in-memory streams. Streams supplies an Env whose two writers the test can read back after a
 * context has used them. The project tests build a folder tree in a TempDir, some of them spoil
 * its modes, links or owners, and then check which folder is chosen. The tests of context look at
 * the exact text on standard error, and where it matters at the single writes too.
 */
#include "app/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"
#include "run/run.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// Both writers are held by shared pointers, so the Env copies that env() hands out write into the
// same buffers the test reads. Make one per case: the text adds up over its lifetime.
struct Streams {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  Env env() const {
    Env e;
    e.Stdout = out;
    e.Stderr = err;
    return e;
  }
};

// reason drops the operation and the path even when the path error is wrapped: "load agent" and
// "/x/agents/a.json" are both gone from the second result. An error that is no path error keeps
// its own text.
TEST(Reason, CauseOfPathErrorsOnly) {
  Err path_err = fault::PathErr("open", "/x/agents/a.json", ENOENT);
  struct {
    const char* name;
    Err err;
    std::string want;
  } cases[] = {
      {"path error", path_err, "no such file or directory"},
      {"wrapped path error", fault::Wrap(path_err, "load agent"), "no such file or directory"},
      {"errno", fault::FromErrno(EACCES), "permission denied"},
      {"plain", fault::Plain("the platform said no"), "the platform said no"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.err), c.want) << c.name;
}

// Cleaning is pathx's; these check what resolvePath and agentsDir join.
TEST(Paths, ResolveAndAgentsDir) {
  // An absolute path replaces the base, and an empty path gives the base itself, cleaned of its
  // trailing slash. With an empty base a relative path stays relative.
  struct {
    std::string base;
    std::string path;
    std::string want;
  } resolve_cases[] = {
      {"/work/p", "cfg/a.json", "/work/p/cfg/a.json"},
      {"/work/p", "../q/./a.json", "/work/q/a.json"},
      {"/work/p", "/etc//a.json", "/etc/a.json"},
      {"", "a.json", "a.json"},
      {"/work/p/", "", "/work/p"},
  };
  for (const auto& c : resolve_cases)
    EXPECT_EQ(resolvePath(c.base, c.path), c.want) << c.base << " " << c.path;

  EXPECT_EQ(agentsDir("/work/p"), "/work/p/.brannox/agents");
  EXPECT_EQ(agentsDir("/work/p/"), "/work/p/.brannox/agents");
}

TEST(ProjectDir, WorkingFolderOrCheckedDir) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/proj/sub");
  std::ofstream(tmp.path() + "/file") << "x";
  struct {
    const char* name;
    std::string dir;
    std::string want;
    int code;
  } cases[] = {
      {"no --dir", "", tmp.path(), 0},
      {"relative", "proj", tmp.path() + "/proj", 0},
      {"cleaned", "proj/sub/../sub/.", tmp.path() + "/proj/sub", 0},
      {"absolute", tmp.path() + "/proj//", tmp.path() + "/proj", 0},
      {"missing", "nope/../gone", "", 64},
      {"a file", "file", "", 64},
  };
  for (const auto& c : cases) {
    Streams s;
    Args a;
    a.Flags.Dir = c.dir;
    // A copy of the environment, so the working folder can be set per case while the output still
    // lands in s.
    Env e = s.env();
    e.Cwd = tmp.path();
    context ctx(e, a, {}, {}, false);
    auto [path, code] = projectDir(ctx);
    EXPECT_EQ(path, c.want) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 64) {
      // The message shows the resolved path, not the word as typed: "nope/../gone" is reduced to
      // "gone" as text, although no folder nope exists.
      std::string shown = c.dir == "file" ? tmp.path() + "/file" : tmp.path() + "/gone";
      EXPECT_EQ(s.err->Text(), "brannox: --dir " + shown + " is not a directory\n") << c.name;
    } else {
      EXPECT_EQ(s.err->Text(), "") << c.name;
    }
  }
}

// Which folder mcp and listen take as the project when started in a subfolder of it.
TEST(NearestProject, AParentsAgentsFolderThatOnlyThisUserCanWrite) {
  namespace fs = std::filesystem;
  // One folder tree and the project expected from it. cwd, home and want are relative to the
  // case's root. The rows that expect cwd itself cover both a walk that finds nothing and a find
  // that is refused.
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made under the case's own folder, mode 0755
    std::string cwd;
    std::string home;  // "" for none; else under the case's folder
    std::string want;
    // Runs after the folders are made and given their modes, to break one condition that
    // ownProject checks.
    std::function<void(const std::string& root)> spoil = nullptr;
    bool as_root = false;  // only root can give a folder to another user
  } cases[] = {
      {"a parent's agents folder", {"p/.brannox/agents", "p/src/lib"}, "p/src/lib", "", "p"},
      {"its own .brannox, even without agents",
       {"p/.brannox/agents", "p/src/.brannox"},
       "p/src",
       "",
       "p/src"},
      {"the nearest parent",
       {"p/.brannox/agents", "p/src/.brannox/agents", "p/src/lib"},
       "p/src/lib",
       "",
       "p/src"},
      {"none anywhere", {"p/src"}, "p/src", "", "p/src"},
      {"a parent's .brannox without agents is passed over",
       {"p/.brannox/agents", "p/src/.brannox", "p/src/lib/x"},
       "p/src/lib/x",
       "",
       "p"},
      {"home itself", {"p/.brannox/agents", "p/src"}, "p/src", "p", "p"},
      {"never above home", {"p/.brannox/agents", "p/h/src"}, "p/h/src", "p/h", "p/h/src"},
      {"home elsewhere does not stop the walk", {"p/.brannox/agents", "p/src", "h"}, "p/src", "h", "p"},
      {"writable by others",
       {"p/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) {
         // Turns mode 0755 into 0757, which fails ownProject's test for write bits of group and
         // others.
         fs::permissions(r + "/p/.brannox/agents", fs::perms::others_write, fs::perm_options::add);
       }},
      {"writable by the group",
       {"p/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) {
         // Turns mode 0755 into 0775: write access for the group alone is enough to be refused.
         fs::permissions(r + "/p/.brannox/agents", fs::perms::group_write, fs::perm_options::add);
       }},
      {"a symbolic link to this user's folder",
       {"p/.brannox", "mine", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) { fs::create_directory_symlink(r + "/mine", r + "/p/.brannox/agents"); }},
      {"a nearer unfit one is not passed over",
       {"p/.brannox/agents", "p/src/.brannox/agents", "p/src/lib"},
       "p/src/lib",
       "",
       "p/src/lib",
       [](const std::string& r) {
         // Spoils the nearer folder and leaves the one in p fit. The walk must end at the nearer
         // one and fall back to cwd, not go on to p.
         fs::permissions(r + "/p/src/.brannox/agents", fs::perms::others_write, fs::perm_options::add);
       }},
      {"another user's",
       {"p/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/p/.brannox/agents").c_str(), 65534, 65534), 0); },
       true},
      {"a .brannox that links to this user's project",
       {"mine/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) { fs::create_directory_symlink(r + "/mine/.brannox", r + "/p/.brannox"); }},
      {"another user's .brannox",
       {"p/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/p/.brannox").c_str(), 65534, 65534), 0); },
       true},
      {"a folder of another user holding this user's .brannox",
       {"p/.brannox/agents", "p/src"},
       "p/src",
       "",
       "p/src",
       [](const std::string& r) { ASSERT_EQ(::chown((r + "/p").c_str(), 65534, 65534), 0); },
       true},
  };
  for (const auto& c : cases) {
    // Giving a folder to another user needs root, so an ordinary user's run passes over these rows
    // without a failure.
    if (c.as_root && ::geteuid() != 0) continue;
    TempDir tmp;
    // nearestProject expects a cwd with its links resolved, and resolves home itself. If the
    // temporary folder lay behind a link, the unresolved form would not match home and the walk
    // would not stop there.
    const std::string root = fs::canonical(tmp.path()).string();
    for (const auto& f : c.folders) {
      fs::create_directories(root + "/" + f);
      // Set outright because create_directories follows the umask: under 002 the agents folder
      // would be 0775, and ownProject would refuse it in cases that expect it to be taken.
      fs::permissions(root + "/" + f, fs::perms(0755));
    }
    if (c.spoil) c.spoil(root);
    // An empty home is passed on as empty rather than as root plus a slash, so that nearestProject
    // looks up the user's home by itself.
    EXPECT_EQ(nearestProject(root + "/" + c.cwd, c.home.empty() ? "" : root + "/" + c.home),
              root + "/" + c.want)
        << c.name;
  }
}

// With no home given, the user's home as the program finds it (HOME, else the account database)
// still bounds the walk.
TEST(NearestProject, NoHomeGivenIsTheUsersHome) {
  namespace fs = std::filesystem;
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/.brannox/agents");
  fs::permissions(root + "/.brannox/agents", fs::perms(0755));
  fs::create_directories(root + "/h/src");
  const char* was = std::getenv("HOME");
  // Copied before the first setenv, which may make the pointer from getenv invalid.
  const std::string saved = was ? was : "";
  ::setenv("HOME", (root + "/h").c_str(), 1);
  // The walk goes from h/src to h, finds no agents folder there and stops, because h is now the
  // home. The project in root is one step further and must not be reached.
  EXPECT_EQ(nearestProject(root + "/h/src", ""), root + "/h/src");
  ::setenv("HOME", (root + "/elsewhere").c_str(), 1);
  // The working folder is not below this home, so the top stays "/" and the walk passes h and
  // finds root's project.
  EXPECT_EQ(nearestProject(root + "/h/src", ""), root) << "a home elsewhere does not stop it";
  // The null check tells a HOME that was unset from one that was empty, so each is put back as it
  // was.
  if (was) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(Context, EachLineIsOneWrite) {
  Streams s;
  context c(s.env(), {}, {}, {}, false);
  c.logf("agent {} says {}", "a", 42);
  c.logLine("plain");
  EXPECT_TRUE(c.print("two\nlines\n"));
  // Compares the list of writes and not the joined text: a line whose newline went out in a second
  // write would fail here, and output from another task could come between the two.
  EXPECT_EQ(s.err->Writes(), (std::vector<std::string>{"brannox: agent a says 42\n", "plain\n"}));
  EXPECT_EQ(s.out->Writes(), (std::vector<std::string>{"two\nlines\n"}));
}

TEST(Context, UnexpectedShowsTheTraceOnlyUnderDebug) {
  // The trace ends in a newline, which logLines strips before it splits the text, so the expected
  // output has no blank line after "frame 2".
  Err panic = Err(std::make_shared<run::PanicError>("courier a", "boom", "frame 1\nframe 2\n"));
  Err no_trace = Err(std::make_shared<run::PanicError>("courier a", "boom", ""));
  struct {
    const char* name;
    bool debug;
    Err err;
    std::string want;
  } cases[] = {
      {"debug with trace", true, fault::Wrap(panic, "pool"),
       "brannox: unexpected error: pool: unexpected error in courier a: boom\nframe 1\nframe 2\n"},
      {"no debug", false, panic, "brannox: unexpected error: unexpected error in courier a: boom\n"},
      {"empty trace", true, no_trace, "brannox: unexpected error: unexpected error in courier a: boom\n"},
      {"not a panic", true, fault::Plain("gone"), "brannox: unexpected error: gone\n"},
  };
  for (const auto& c : cases) {
    Streams s;
    Args a;
    a.Flags.Debug = c.debug;
    context ctx(s.env(), a, {}, {}, false);
    ctx.unexpected(c.err);
    EXPECT_EQ(s.err->Text(), c.want) << c.name;
  }
}

// A pipe whose reader has gone: every write fails with EPIPE (SIGPIPE ignored meanwhile).
struct ClosedPipe {
  // The write end; the read end is closed as soon as the pipe exists.
  int w = -1;
  void (*old)(int) = nullptr;
  ClosedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    ::close(fds[0]);
    w = fds[1];
    // By default SIGPIPE would end the whole test process at the first write, before write could
    // return EPIPE.
    old = std::signal(SIGPIPE, SIG_IGN);
  }
  ~ClosedPipe() {
    ::close(w);
    // Restored last, so the signal is still ignored while the descriptor is open.
    std::signal(SIGPIPE, old);
  }
};

TEST(Context, FailedPrintIsReported) {
  // Declared first and so destroyed last, after the context and the writer that use its
  // descriptor.
  ClosedPipe pipe;
  Streams s;
  Env e = s.env();
  e.Stdout = std::make_shared<FdWriter>(pipe.w, "/dev/stdout");
  context c(e, {}, {}, {}, false);
  EXPECT_FALSE(c.print("result\n"));
  // print keeps no memory of the failure: it tries again and reports again. Marking the output as
  // gone is left to stdoutClosed.
  EXPECT_FALSE(c.print("again\n"));
  EXPECT_EQ(s.err->Text(),
            "brannox: could not write to stdout (broken pipe)\n"
            "brannox: could not write to stdout (broken pipe)\n");
}

}  // namespace
}  // namespace brannox::app
