#pragma once
// Lines written by whatever thread, kept for a test or benchmark to read.

#include <cstddef>
#include <string>
#include <vector>

#include "syncx/mutex.h"

namespace brannox::testkit {

class Lines {
 public:
  void Add(const std::string& line) {
    syncx::Lock l(mu_);
    lines_.push_back(line);
  }
  void Clear() {
    syncx::Lock l(mu_);
    lines_.clear();
  }
  std::vector<std::string> Get() const {
    syncx::Lock l(mu_);
    return lines_;
  }
  // The last n lines, each with its line end.
  std::string Tail(std::size_t n) const {
    syncx::Lock l(mu_);
    std::string out;
    for (std::size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i)
      out += lines_[i] + "\n";
    return out;
  }

 private:
  mutable syncx::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace brannox::testkit
