#pragma once
// Test doubles for the front end's environment: buffers for the standard streams that keep the
// order of writes across streams, a temporary folder, and an Env with fake seams.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

inline std::string Golden(const std::string& name) {
  return ReadFile(std::string(BRANNOX_SOURCE_DIR) + "/src/app/testdata/" + name);
}

}  // namespace brannox::app::testsupport
