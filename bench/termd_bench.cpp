// The terminal daemon's output path against tmux: a child cats a 64 MB file into a session with
// one attached client, and the run ends when the line after the file reaches the client. Both
// report the file's MB per second of wall time and the server's CPU time per MB (the daemon runs
// in this process, less the client's thread; tmux is its server process). The daemon's resident
// size after the run shows that a session's memory stays bounded by its ring and screen.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "ctx/wait.h"
#include "jsonx/jsonx.h"
#include "procenv/command.h"
#include "pty/pty.h"
#include "run/run.h"
#include "termd/termd.h"

namespace {

using namespace brannox;

// Compares two terminal servers on one job. Each iteration starts a fresh server with a session
// whose shell blocks on a read, attaches a client, notes CPU time and clock, then releases the
// shell and reads the client's stream until the mark shows up. Times and bytes add up over the
// iterations, and the shared report turns them into rates. One temporary directory holds the data
// file, the project and the tmux socket until main removes it.
constexpr std::size_t kFileSize = 64 << 20;
constexpr const char* kMark = "BRANNOX-BENCH-END";

// Created on the first call and the same path from then on. mkdtemp writes the final name into its
// argument, hence the writable array.
std::string temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/brannox-termd-bench-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  return dir;
}

// Numbered lines of about 100 bytes, written once.
std::string data_file() {
  static std::string path = [] {
    std::string p = temp_dir() + "/stream.txt";
    std::ofstream f(p, std::ios::binary);
    std::string pad(80, 'x');
    char line[160];
    // n counts bytes and i counts lines. A line is 9 digits, a space, 80 x and a newline, 91
    // bytes, so the loop stops after 737461 whole lines at 67108951 bytes, 87 over kFileSize.
    for (std::size_t n = 0, i = 0; n < kFileSize; ++i) {
      int len = std::snprintf(line, sizeof line, "%09zu %s\n", i, pad.c_str());
      f.write(line, len);
      n += static_cast<std::size_t>(len);
    }
    // The stream closes and flushes as the lambda ends, so the file is complete before a caller
    // gets its path.
    return p;
  }();
  return path;
}

// The read holds the shell until the benchmark sends a line, so the file cannot start streaming
// before the clock does. The sleep keeps the session alive after the mark, while the client is
// still reading.
std::string script() {
  return "read x; cat " + data_file() + "; echo " + kMark + "; exec sleep 1000";
}

// User plus system time: RUSAGE_SELF covers the whole process, RUSAGE_THREAD only the calling
// thread.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    // The loop takes the first word of each line and throws the rest away. The value is in kB,
    // hence the division; 0 means the entry was not found.
    if (key == "VmRSS:") {
      double kb;
      f >> kb;
      return kb / 1024;
    }
    std::getline(f, key);
  }
  return 0;
}

// Reads from fd until the mark went by; false on a failure or after two minutes.
bool read_to_mark(const std::function<Result<std::size_t>(char*, std::size_t)>& read, std::size_t* total) {
  std::string carry;
  char buf[65536];
  auto deadline = ctx::Steady::now() + std::chrono::minutes(2);
  while (ctx::Steady::now() < deadline) {
    auto n = read(buf, sizeof buf);
    // Zero bytes mean the other side closed before the mark came, so that counts as a failure too.
    if (!n.ok() || *n == 0) return false;
    *total += *n;
    carry.append(buf, *n);
    if (carry.find(kMark) != std::string::npos) return true;
    // The mark may be split between two reads. It is 17 bytes long, so the last 64 bytes are
    // enough to complete it with the next read, and the search stays short however much goes by.
    if (carry.size() > 64) carry.erase(0, carry.size() - 64);
  }
  return false;
}

// wall, cpu and delivered are sums over all iterations, so mb is scaled the same way: 3 runs of 64
// MB make 192 MB, and 6 s of wall time give 32 MB/s. delivered_MB is per run and counts what the
// client received, which need not equal the file's size.
void report(benchmark::State& state, double wall, double cpu, std::size_t delivered) {
  double runs = static_cast<double>(state.iterations());
  double mb = static_cast<double>(kFileSize) / (1 << 20) * runs;
  state.counters["MB/s"] = mb / wall;
  state.counters["server_cpu_ms_per_MB"] = cpu * 1000 / mb;
  state.counters["delivered_MB"] = static_cast<double>(delivered) / (1 << 20) / runs;
}

// A client connection to the daemon that sends newline-ended requests. It owns its descriptor and
// closes it on destruction, so pass it by reference.
class Line {
 public:
  explicit Line(int port) : fd_(benchkit::ConnectLoopback(port)) {}
  ~Line() { ::close(fd_); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return. A partial send aborts as well, since
    // half a request would spoil the exchange.
    if (::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) std::abort();
  }
  // One answer line (answers are small and come whole before any stream bytes are asked for).
  std::string answer() {
    std::string out;
    // One byte at a time, so nothing after the newline is taken from the stream that read()
    // delivers later. A closed or failed connection also ends the answer, with whatever had
    // arrived.
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') out.push_back(c);
    return out;
  }
  Result<std::size_t> read(char* buf, std::size_t n) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0) return fault::FromErrno(errno);
    return static_cast<std::size_t>(r);
  }

 private:
  int fd_ = -1;
};

void BM_DaemonAttachedStream(benchmark::State& state) {
  // Creates the file ahead of the loop, so that no iteration includes writing it.
  data_file();
  double wall = 0, cpu = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    auto [group, c] = run::Group::New(ctx::Background());
    termd::Options o;
    o.Project = temp_dir() + "/project";
    o.Snapshot = procenv::Snapshot({"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    o.Group = group;
    auto server = termd::Server::New(o);
    auto port = server.Start();
    if (!port.ok()) {
      state.SkipWithError(port.error().Text().c_str());
      return;
    }
    // The cookie that each connection must present is read from the daemon's state file, so this
    // has to come after Start().
    auto rec = jsonx::DecodeObject(
        std::string(std::istreambuf_iterator<char>(std::ifstream(termd::StatePath(o.Project)).rdbuf()), {}));
    std::string cookie = rec.ok() ? rec->String("cookie") : "";
    // The reply is consumed here; otherwise the next answer() would return it in place of its own.
    auto hello = [&](Line& l) {
      l.send(R"({"auth":")" + cookie + R"("})");
      l.answer();
    };
    // One connection creates the session and the other attaches to it, so the measured stream has
    // a socket to itself.
    Line ctl(*port);
    hello(ctl);
    auto cmd = jsonx::NewObject();
    cmd.Set("cmd", "new");
    cmd.Set("name", "b");
    cmd.Set("command", jsonx::StringList{"sh", "-c", script()});
    ctl.send(jsonx::Encode(cmd, "").value());
    ctl.answer();
    Line client(*port);
    hello(client);
    client.send(R"({"cmd":"attach","name":"b"})");
    client.answer();

    // The server shares this process with the client, which runs on this thread. If the process
    // used 2.0 s and this thread 0.4 s, the server is charged 1.6 s.
    double cpu0 = cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD);
    auto t0 = std::chrono::steady_clock::now();
    // This input lets the script's read return. It goes out after both starting values are taken,
    // so the whole stream falls inside the measurement.
    client.send(R"({"in":"Cg=="})");
    std::size_t got = 0;
    bool ok = read_to_mark([&](char* b, std::size_t n) { return client.read(b, n); }, &got);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD) - cpu0;
    delivered += got;
    // Shutdown comes after the readings and so is not counted. It also comes before the check of
    // ok, so a failed run still stops its server.
    server.Stop();
    (void)group->Wait();
    if (!ok) {
      state.SkipWithError("the end of the stream never reached the client");
      return;
    }
  }
  report(state, wall, cpu, delivered);
  // This is the whole benchmark process, client side included.
  state.counters["rss_MB"] = rss_mb();
}

// CPU seconds of a process so far, from /proc (utime + stime).
double process_cpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself contain spaces or parentheses, so
  // counting fields from the start would go wrong. After the last ')' and a space comes field 3.
  auto at = s.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(s.substr(at + 2));
  std::string field;
  double ticks = 0;
  // i is the field's number in the stat line. Only 14 and 15 are converted, as field 3 is a letter
  // that std::stod would reject. The sum is in clock ticks: at 100 a second, 250 ticks are 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs one tmux command to its end. The private socket and the empty configuration keep the user's
// own tmux server and settings out of the measurement.
procenv::Outcome tmux(const std::string& sock, std::vector<std::string> args, bool capture = false) {
  procenv::Cmd c;
  c.Program = "tmux";
  c.Args = {"-S", sock, "-f", "/dev/null"};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  c.Env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color"};
  if (capture) c.Stdout = procenv::Stdio::Capture(1 << 16);
  return c.Run();
}

void BM_TmuxAttachedStream(benchmark::State& state) {
  data_file();
  std::string sock = temp_dir() + "/tmux.sock";
  double wall = 0, cpu = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    // Under load a starting tmux server now and then loses its first client; start again.
    auto started =
        tmux(sock, {"new-session", "-d", "-s", "b", "-x", "200", "-y", "50", "sh", "-c", script()});
    // At most three more tries. kill-server goes first so that a server left by the failed try
    // cannot still hold the session name.
    for (int again = 0; started.Error && again < 3; ++again) {
      (void)tmux(sock, {"kill-server"});
      started = tmux(sock, {"new-session", "-d", "-s", "b", "-x", "200", "-y", "50", "sh", "-c", script()});
    }
    if (started.Error) {
      state.SkipWithError(("tmux: " + started.Error.Text()).c_str());
      return;
    }
    // tmux expands #{pid} to the server's process id. The server does the work to be measured, not
    // the short-lived client that runs this command.
    auto pid_out = tmux(sock, {"display-message", "-p", "-t", "b", "#{pid}"}, true);
    int server_pid = std::atoi(pid_out.Stdout.c_str());
    // The same 200 by 50 as the new session, so attaching does not bring a resize.
    auto term = pty::Open(200, 50);
    if (!term.ok()) std::abort();
    procenv::Cmd attach;
    attach.Program = "tmux";
    attach.Args = {"-S", sock, "-f", "/dev/null", "attach", "-t", "b"};
    attach.Env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color"};
    auto child = term->Start(attach);
    if (!child.ok()) std::abort();
    (void)term->CloseTerminalSide();
    // Wait for the client's first drawing, so the run measures the stream alone.
    std::size_t got = 0;
    char buf[65536];
    if (!term->Control.Read(buf, sizeof buf).ok()) std::abort();

    double cpu0 = process_cpu(server_pid);
    // The clock starts before send-keys, so the wall time includes one short run of the tmux
    // client.
    auto t0 = std::chrono::steady_clock::now();
    (void)tmux(sock, {"send-keys", "-t", "b", "Enter"});
    bool ok = read_to_mark([&](char* b, std::size_t n) { return term->Control.Read(b, n); }, &got);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must be read before kill-server, because the /proc entry goes away with the process.
    cpu += process_cpu(server_pid) - cpu0;
    delivered += got;
    (void)tmux(sock, {"kill-server"});
    (void)child->Kill();
    (void)child->Wait();
    (void)term->Close();
    if (!ok) {
      state.SkipWithError("the end of the stream never reached the tmux client");
      return;
    }
  }
  report(state, wall, cpu, delivered);
}

// The fixed count keeps the library from repeating the costly setup to find one of its own. Real
// time is used because the servers work outside the benchmark's thread.
BENCHMARK(BM_DaemonAttachedStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TmuxAttachedStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are out.
  std::filesystem::remove_all(temp_dir(), ec);
  return 0;
}
