#pragma once
// The fixture of attach tests against a real terminal daemon (the term_daemon helper), with pipes
// in place of the person's console: the attach reads in_[0] and writes out_[1].

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ctx/wait.h"
#include "procenv/procenv.h"
#include "run/run.h"
#include "term/native.h"
#include "testing/tempdir.h"

namespace brannox::testkit {

inline const std::string kTermDaemon = std::string(BRANNOX_TEST_BINDIR) + "/helpers/term_daemon";

class NativeAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [g, c] = run::Group::New(ctx::Background());
    group_ = g;
    native_ = std::make_unique<term::Native>(term::NewNative(
        {.Project = dir_.path(), .Snapshot = snapshot_, .Executable = kTermDaemon, .Group = group_}));
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    (void)native_->Shutdown(ctx::Background());
    group_->Stop();
    (void)group_->Wait();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }
  // Output gathered until it holds want (or 10 s pass).
  bool outputHolds(const std::string& want) {
    auto deadline = ctx::Steady::now() + std::chrono::seconds(10);
    while (output_.find(want) == std::string::npos) {
      auto r = ctx::WaitReadable(ctx::Background(), out_[0], deadline);
      if (!r.ok() || !*r) return false;
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
  }

  testkit::TempDir dir_;
  const procenv::Snapshot snapshot_{std::vector<std::string>{"PATH=/usr/bin:/bin"}};
  std::shared_ptr<run::Group> group_;
  std::unique_ptr<term::Native> native_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string output_;
};

}  // namespace brannox::testkit
