#pragma once
// The pieces of the tests that run the built binary as a person does: a child in a process group
// of its own whose standard output is read line by line, and the teardown check that a test left
// no process behind.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brannox::e2e {

using namespace std::chrono_literals;

// The binary (or another program) as a child: standard input /dev/null or a pipe, standard output
// a pipe the test reads (or closes), standard error a file. It leads a process group of its own,
// which the destructor kills whole.
class Proc {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
       const std::string& err_path, const std::string& dir = "", bool stdin_pipe = false) {
    int out[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_pipe) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& v : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (stdin_pipe) {
      ::close(in[0]);
      in_ = in[1];
      // Send waits for room itself, until its deadline (the child's end stays blocking).
      ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Proc() {
    CloseIn();
    CloseOut();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      (void)Wait(10s);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // False when the child did not take all of bytes within the limit (it stopped reading).
  bool Send(const std::string& bytes, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t at = 0; at < bytes.size();) {
      if (in_ < 0) return false;
      ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{in_, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  void CloseIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The reader goes away.
  void CloseOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // The next line of standard output that contains want; "" when none came in time.
  std::string LineWith(const std::string& want, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::string line; next_line(deadline, line);) {
      seen_ += line + "\n";
      if (line.find(want) != std::string::npos) return line;
    }
    return "";
  }
  // The next line of standard output, not kept for Seen(), for lines of megabytes and streams
  // of thousands; "" when none came in time or the output ended.
  std::string NextLine(std::chrono::milliseconds limit = 20s) {
    std::string line;
    (void)next_line(std::chrono::steady_clock::now() + limit, line);
    return line;
  }
  // Every line read so far, and (after the end of output) what was left.
  std::string Seen() {
    (void)LineWith("\x01never", 0ms);
    return seen_ + buf_.substr(start_);
  }
  // Reads standard output to its end (or the limit); everything seen.
  std::string ReadAll(std::chrono::milliseconds limit = 20s) {
    (void)LineWith("\x01never", limit);
    return seen_ + buf_.substr(start_);
  }
  // The exit code; -1 on a signal or when it did not end in time (then its group is killed).
  int Wait(std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // A whole line into line; false when none came by the deadline or the output ended.
  bool next_line(std::chrono::steady_clock::time_point deadline, std::string& line) {
    for (;;) {
      // Only the bytes not searched yet: a line of megabytes comes in many reads.
      if (std::size_t nl = buf_.find('\n', start_ + scanned_); nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size() - start_;
      if (out_ < 0 || eof_) return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        continue;
      }
      char tmp[65536];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      // The lines taken go once per read, not once per line.
      buf_.erase(0, start_);
      start_ = 0;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string buf_, seen_;
  std::size_t start_ = 0;    // where the lines of buf_ not taken yet begin
  std::size_t scanned_ = 0;  // bytes from start_ on known to hold no line end
};

// A file of /proc, or "" once its process is gone: a read after the process ended fails with
// ESRCH, which a file stream would throw.
inline std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// This process's children by /proc: pid and state letter.
inline std::vector<std::pair<pid_t, char>> ChildrenOfThisProcess() {
  std::vector<std::pair<pid_t, char>> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::string stat = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.emplace_back(static_cast<pid_t>(pid), state);
  }
  ::closedir(d);
  return out;
}

inline std::string CommandLineOf(pid_t pid) {
  std::string s = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Whether a server listens on the unix socket at path.
inline bool SocketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Declared first in a fixture, so it goes last: it makes this process the reaper of everything
// its children leave behind (the tmux server, detached daemons), and at the end fails the test
// for every such process still alive (then kills it), and for a tmux socket that still answers.
// The socket file itself is removed, since tmux leaves it behind.
class NothingLeftBehind {
 public:
  NothingLeftBehind() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  // The tmux socket whose server must be gone at the end.
  void WatchSocket(std::string path) { socket_ = std::move(path); }
  ~NothingLeftBehind() {
    // A process that was just told to end may need a moment.
    std::vector<std::pair<pid_t, char>> live;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      live.clear();
      for (auto [pid, state] : ChildrenOfThisProcess()) {
        if (state == 'Z') {
          ::waitpid(pid, nullptr, WNOHANG);
        } else {
          live.emplace_back(pid, state);
        }
      }
      if (live.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    for (auto [pid, state] : live) {
      ADD_FAILURE() << "left behind: pid " << pid << " (" << state << ") " << CommandLineOf(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!socket_.empty()) {
      EXPECT_FALSE(SocketAnswers(socket_)) << "a tmux server still answers on " << socket_;
      std::error_code ec;
      std::filesystem::remove(socket_, ec);
      EXPECT_FALSE(std::filesystem::exists(socket_));
    }
  }
  NothingLeftBehind(const NothingLeftBehind&) = delete;
  NothingLeftBehind& operator=(const NothingLeftBehind&) = delete;

 private:
  std::string socket_;
};

// The brannox a memory-bounds test measures: the one BRANNOX_RELEASE_BINARY names (the release
// build), else this build's own. Sanitized: the latter in a sanitizer build, whose shadow memory
// comes on top of what the bridge holds.
struct Measured {
  std::string Binary;
  bool Sanitized = false;
};
inline Measured MeasuredBinary() {
  const char* release = std::getenv("BRANNOX_RELEASE_BINARY");
  const bool given = release && *release;
  Measured m{given ? release : BRANNOX_BINARY, false};
#if defined(__SANITIZE_ADDRESS__)
  m.Sanitized = !given;
#endif
  return m;
}

// The id of a request the bridge sent, as its text: the tool's line as it came or its encoding,
// "jsonrpc" first either way, so the id stands near the head of a body however long it is.
inline std::string RequestIdIn(const std::string& body) {
  const std::string_view head = std::string_view(body).substr(0, 64);
  const std::size_t at = head.find(R"("id":)");
  if (at == std::string_view::npos) return "null";
  const std::size_t end = head.find_first_of(",}", at);
  return std::string(
      head.substr(at + 5, end == std::string_view::npos ? std::string_view::npos : end - at - 5));
}

}  // namespace brannox::e2e
