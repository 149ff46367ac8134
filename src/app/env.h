#pragma once
// What the process gives the program: words, standard streams, working folder, clock, seams.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"
#include "app/services.h"
#include "clock/clock.h"
#include "fault/result.h"
#include "machine/machine.h"
#include "procenv/procenv.h"
#include "syncx/mutex.h"

namespace brannox::app {

// A byte sink. Each Write is one unbuffered write of the whole text, so lines written by
// different tasks never interleave and a reader sees each at once.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Status Write(std::string_view text) = 0;
  // The descriptor behind the writer, or -1 when there is none (a buffer).
  virtual int Fd() const { return -1; }
};

// A byte source; end of input is fault::EndOfInput().
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual int Fd() const { return -1; }
};

// A writer on a descriptor the caller keeps open. Errors are path errors naming `name`.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view text) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
  // Held for a whole text: one that goes out in parts is never split by another task's line.
  syncx::Mutex mu_;
};

class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

struct Env {
  std::vector<std::string> Args;  // without the program's own name
  std::shared_ptr<Reader> Stdin;
  std::shared_ptr<Writer> Stdout;
  std::shared_ptr<Writer> Stderr;
  // Descriptor 1 was closed when the process started (/dev/null stands in for it since): a
  // command whose output is its whole work ends before doing any.
  bool StdoutClosed = false;
  std::string Cwd;
  fault::Err CwdErr;  // why the working folder is unknown (then Cwd is empty)
  std::string GOOS = "linux";
  // Whether a descriptor is a console (-1, a buffer, is none).
  std::function<bool(int fd)> IsTTY;
  // Windows only: whether a console renders VT sequences. Empty elsewhere.
  std::function<bool(int fd)> ConsoleVT;
  // The session and machine-folder packages, bound to this machine's Locator and Snapshot.
  Services services;
  machine::Locator Locator;
  fault::Err LocatorErr;       // why no machine folder can be located
  procenv::Snapshot Snapshot;  // the start-up environment every child gets
  int PID = 0;
  fault::Err StartErr;  // taking the snapshot or clearing variables failed
  std::string Executable;
  std::function<clock::Time()> Now;
  // Ends the process at once with the code.
  std::function<void(int code)> QuitNow;
  // The table to dispatch through; empty means commandTable().
  std::function<table()> commands;
};

// The Env of this process: argv, its standard streams, working folder, pid, executable, system
// clock. The caller adds StdoutClosed, StartErr, LocatorErr and services.
Env OSEnv(int argc, const char* const* argv);

}  // namespace brannox::app
