#pragma once
// A stand-in program that logs its arguments, with the folder, file, polling and clock helpers
// of the tests that run one.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "testing/tempdir.h"

namespace brannox::testkit {

// The shared temporary folder by its real path, which is how tmux and "pwd -P" name it.
class RealPathDir {
 public:
  RealPathDir() : path_(dir_.path().empty() ? "" : std::filesystem::canonical(dir_.path()).string()) {}
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  testkit::TempDir dir_{"term_test"};
  std::string path_;
};

// The mode exactly, whatever the umask and whether the file was there before.
inline void WriteFileWithMode(const std::string& path, const std::string& data, mode_t mode = 0644) {
  WriteFile(path, data, mode);
  ::chmod(path.c_str(), mode);
}

// Checks cond every 20 ms until it holds or limit passes; its last answer.
inline bool PollUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A program in a folder of its own: logs each run's arguments as one line of "[arg]" pieces,
// then runs body. Stands in for tmux (or a wrapper before it) in the argument-list tests.
class FakeProgram {
 public:
  explicit FakeProgram(std::string name, const std::string& body = "") : name_(std::move(name)) {
    Script(body);
  }
  void Script(const std::string& body) const {
    WriteFileWithMode(path(),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log() +
                          "'\necho >> '" + log() + "'\n" + body + "\n",
                      0755);
  }
  std::string path() const { return dir / name_; }
  std::string log() const { return dir / "log"; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string text = ReadFile(log()), line;
    if (text == "<absent>") return out;
    for (char ch : text) {
      if (ch == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(ch);
      }
    }
    return out;
  }
  void ClearLog() const { WriteFileWithMode(log(), ""); }

  RealPathDir dir;

 private:
  std::string name_;
};

// The system clock, except that a sleep returns at once.
class InstantClock : public clock::Clock {
 public:
  clock::Time Now() override { return clock::System().Now(); }
  std::function<bool()> AfterFunc(clock::Duration d, std::function<void()> f) override {
    return clock::System().AfterFunc(d, std::move(f));
  }
  Status Sleep(const ctx::Ctx& c, clock::Duration) override {
    if (c && c->Done()) return c->Error();
    return {};
  }
};

}  // namespace brannox::testkit
