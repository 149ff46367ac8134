#pragma once
// Test doubles for the front end's environment: buffers for the standard streams that keep the
// order of writes across streams, a temporary folder, and an Env with fake seams.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/env.h"
#include "syncx/mutex.h"
#include "testing/tempdir.h"

namespace brannox::app::testsupport {

// Every write to the buffers of one Env, in order, tagged with its stream.
class Journal {
 public:
  void Add(char stream, std::string_view text) {
    syncx::Lock lk(mu_);
    writes_.emplace_back(stream, std::string(text));
  }
  std::vector<std::pair<char, std::string>> Writes() const {
    syncx::Lock lk(mu_);
    return writes_;
  }

 private:
  mutable syncx::Mutex mu_;
  std::vector<std::pair<char, std::string>> writes_ GUARDED_BY(mu_);
};

class BufferWriter : public Writer {
 public:
  BufferWriter(std::shared_ptr<Journal> j, char stream) : journal_(std::move(j)), stream_(stream) {}
  Status Write(std::string_view text) override {
    journal_->Add(stream_, text);
    return {};
  }
  // All that was written to this stream.
  std::string Text() const {
    std::string out;
    for (const auto& [s, t] : journal_->Writes()) {
      if (s == stream_) out += t;
    }
    return out;
  }
  // The single writes to this stream.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& [s, t] : journal_->Writes()) {
      if (s == stream_) out.push_back(t);
    }
    return out;
  }

 private:
  std::shared_ptr<Journal> journal_;
  char stream_;
};

using testkit::ReadFile;
using testkit::TempDir;

// A command's context on buffers, with a temporary project folder as the working folder and its
// machine folder inside it.
struct ProjectCommand {
  TempDir tmp;
  std::string project = std::filesystem::canonical(tmp.path()).string();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
  Env env;
  Args args;

  ProjectCommand() {
    env.Stdout = out;
    env.Stderr = err;
    env.Cwd = project;
    env.Locator = machine::Locator{"linux", project + "/home", ""};
  }
  int Run(const std::function<int(context&)>& run) {
    context c(env, args, Session("s-1", "client"), {}, false);
    c.hostID = "host-1";
    return run(c);
  }
};

inline std::string Golden(const std::string& name) {
  return ReadFile(std::string(BRANNOX_SOURCE_DIR) + "/src/app/testdata/" + name);
}

}  // namespace brannox::app::testsupport
