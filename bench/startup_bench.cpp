// What every tool pays at each start of the program: `brannox version` against /bin/true and
// `node -e 0`, each a fresh process, spawned and waited for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Times whole process lifetimes: each benchmark hands an argument list to one shared loop, which
// spawns the program, waits for its exit and counts that round trip as one iteration. A failed
// start or a non-zero exit ends the run with an error, so a broken program gives no figure.
extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, std::vector<std::string> argv) {
  // The pointers lead into argv's own strings, so argv must stay unchanged for as long as args is
  // used. posix_spawnp needs the null at the end.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout is discarded; the child's stderr still shows why it failed.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_BinTrue(benchmark::State& s) {
  spawn_and_wait(s, {"/bin/true"});
}
void BM_BrannoxVersion(benchmark::State& s) {
  spawn_and_wait(s, {BRANNOX_BINARY, "version"});
}
void BM_NodeNoop(benchmark::State& s) {
  spawn_and_wait(s, {"node", "-e", "0"});
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BrannoxVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NodeNoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
