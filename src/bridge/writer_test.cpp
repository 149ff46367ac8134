// Writing the frames: one line at a time, short lines ahead of long ones waiting, no long line
// passed over for good, and nothing written for a call that ended before its turn.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/internal.h"

namespace brannox::bridge {
namespace {

// Standard output whose first write waits until Open: the lines after it queue up meanwhile.
class GatedOut {
 public:
  WriteFunc Func() {
    return [this](std::string_view bytes) -> Status {
      syncx::Lock lk(mu_);
      ++entered_;
      while (!open_) cv_.Wait(lk);
      lines_.emplace_back(bytes.substr(0, bytes.size() - 1));
      return {};
    };
  }
  void Open() {
    syncx::Lock lk(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Writes begun, the one held at the gate included.
  int Entered() const {
    syncx::Lock lk(mu_);
    return entered_;
  }
  std::vector<std::string> Lines() const {
    syncx::Lock lk(mu_);
    return lines_;
  }

 private:
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int entered_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Polls until n lines wait for their turn; false after 10 s.
bool waits(const frameWriter& w, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (w.waiting() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Polls until the first line is being written, held at the gate, so that the lines after it
// queue up in the order they come; false after 10 s.
bool writing(const GatedOut& out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.Entered() != 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string long_line(const std::string& name) {
  return name + std::string(kShortLine, '.');
}

TEST(FrameWriter, WhichWaitingLineGoesNext) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // in the order they came, while the first line is written
    std::vector<std::string> want;    // the order they go out (by name; long lines end in dots)
  } cases[] = {
      {"a short line goes ahead of long lines", {"L1", "L2", "s"}, {"s", "L1", "L2"}},
      {"short lines keep their order, and long ones theirs",
       {"L1", "s1", "L2", "s2"},
       {"s1", "s2", "L1", "L2"}},
      {"long lines alone go in order", {"L1", "L2", "L3"}, {"L1", "L2", "L3"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GatedOut out;
    frameWriter w(out.Func(), [] {});
    std::vector<std::thread> writers;
    writers.emplace_back([&] { w.writeLine("first"); });
    ASSERT_TRUE(writing(out));
    for (std::size_t i = 0; i < tc.queued.size(); ++i) {
      const std::string& name = tc.queued[i];
      writers.emplace_back([&w, name] { w.writeLine(name[0] == 'L' ? long_line(name) : name); });
      ASSERT_TRUE(waits(w, static_cast<int>(i) + 1));
    }
    out.Open();
    for (auto& t : writers) t.join();
    std::vector<std::string> got;
    for (const std::string& l : out.Lines()) got.push_back(l.substr(0, l.find('.')));
    std::vector<std::string> want{"first"};
    want.insert(want.end(), tc.want.begin(), tc.want.end());
    EXPECT_EQ(got, want);
  }
}

// A long line waiting among ever more short ones goes once it was passed over kPassOver times.
TEST(FrameWriter, NoLongLineIsPassedOverForGood) {
  GatedOut out;
  frameWriter w(out.Func(), [] {});
  std::vector<std::thread> writers;
  writers.emplace_back([&] { w.writeLine("first"); });
  ASSERT_TRUE(writing(out));
  writers.emplace_back([&] { w.writeLine(long_line("L")); });
  ASSERT_TRUE(waits(w, 1));
  const int shorts = 2 * kPassOver;
  for (int i = 0; i < shorts; ++i) {
    writers.emplace_back([&w, i] { w.writeLine("s" + std::to_string(i)); });
    ASSERT_TRUE(waits(w, i + 2));
  }
  out.Open();
  for (auto& t : writers) t.join();
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(shorts + 2));
  EXPECT_EQ(lines[kPassOver + 1].substr(0, 2), "L.") << "after the first line and kPassOver short ones";
  EXPECT_EQ(lines.back(), "s" + std::to_string(shorts - 1));
}

// The tool cancelled the call: its line waiting for its turn is dropped at once, and the lines of
// other calls still go.
TEST(FrameWriter, ALineOfACallThatEndedBeforeItsTurnIsNotWritten) {
  GatedOut out;
  frameWriter w(out.Func(), [] {});
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Background());
  auto [kept, keep] = ctx::WithCancel(ctx::Background());
  std::thread first([&] { w.writeLine("first"); });
  ASSERT_TRUE(writing(out));
  std::atomic<int> written{-1};
  std::thread dropped([&, c = cancelled] { written = w.writeLine(long_line("cancelled"), c); });
  ASSERT_TRUE(waits(w, 1));
  std::thread other([&, c = kept] { w.writeLine("other", c); });
  ASSERT_TRUE(waits(w, 2));
  cancel();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written == -1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(written, 0) << "the wait ends with the call, before the tool read anything";
  out.Open();
  dropped.join();
  first.join();
  other.join();
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"first", "other"}));
  keep();
}

}  // namespace
}  // namespace brannox::bridge
