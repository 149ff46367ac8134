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
  // fail_first: the first write fails, as a closed standard output does.
  WriteFunc Func(bool fail_first = false) {
    return [this, fail_first](std::string_view bytes) -> Status {
      syncx::Lock lk(mu_);
      ++entered_;
      while (!open_) cv_.Wait(lk);
      if (fail_first && !failed_) {
        failed_ = true;
        return fault::Plain("closed");
      }
      lines_.emplace_back(bytes.substr(0, bytes.size() - 1));
      return {};
    };
  }
  void Open() {
    syncx::Lock lk(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Polls until a write waits at the gate; false after 10 s.
  bool Entered() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        syncx::Lock lk(mu_);
        if (entered_ > 0) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
  }
  std::vector<std::string> Lines() const {
    syncx::Lock lk(mu_);
    return lines_;
  }

 private:
  mutable syncx::Mutex mu_;
  syncx::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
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
    ASSERT_TRUE(out.Entered());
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
  ASSERT_TRUE(out.Entered());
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
  ASSERT_TRUE(out.Entered());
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

// The run's memory as the writer's copies see it: what they hold now, and a limit.
struct CountedRoom {
  std::atomic<std::size_t> held{0};
  std::size_t limit = SIZE_MAX;
  frameWriter::Room Room() {
    return {[this](std::size_t n) {
              if (held + n > limit) return false;
              held += n;
              return true;
            },
            [this](std::size_t n) { held -= n; }};
  }
};

// Polls until done is set; false after 10 s.
bool returns(const std::atomic<bool>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A short line that finds the writer busy leaves a copy and its thread goes on reading; the copy
// keeps the writer's rules: written whole in its turn, never for a cancelled call or after a
// failed write, its memory counted until then.
TEST(FrameWriter, AShortLineFindingTheWriterBusyLeavesACopy) {
  struct Case {
    const char* name;
    bool cancel = false;      // the copy's call is cancelled before its turn
    bool fail_first = false;  // the write being made when the copy came fails
    std::vector<std::string> want;
  } cases[] = {
      {"the copy is written after the line being written", false, false, {"first", "s"}},
      {"a cancelled call's copy is not written", true, false, {"first"}},
      {"after a failed write no copy is written", false, true, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GatedOut out;
    CountedRoom room;
    std::atomic<int> cancels{0};
    frameWriter w(
        out.Func(tc.fail_first), [&] { ++cancels; }, room.Room());
    std::thread first([&] { w.writeLine("first"); });
    ASSERT_TRUE(out.Entered());
    // The call's task ends once its copy is left, which is no cancel; the tool's cancel sets the
    // call's dropped flag.
    auto [call, end_task] = ctx::WithCancel(ctx::Background());
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> back{false};
    std::thread copier([&, c = call] {
      w.writeLine("s", c, dropped);
      back = true;
    });
    const bool went_on = returns(back);
    EXPECT_TRUE(went_on) << "the line's thread waited for the tool";
    if (went_on) {
      EXPECT_EQ(room.held, 2u) << "the copy's bytes count until written";
    }
    if (went_on) end_task();  // its task is over, the copy waits
    if (tc.cancel) *dropped = true;
    out.Open();
    first.join();
    copier.join();
    end_task();
    EXPECT_EQ(out.Lines(), tc.want);
    EXPECT_EQ(room.held, 0u);
    EXPECT_EQ(w.waiting(), 0);
    EXPECT_EQ(cancels, tc.fail_first ? 1 : 0);
  }
}

// Copies only as far as the memory lets: past it a short line waits for its turn as a long one
// does, and is still written.
TEST(FrameWriter, AShortLineWithoutRoomForACopyWaitsItsTurn) {
  struct Case {
    const char* name;
    std::size_t limit;  // of the run's memory
    int lines;          // short lines of kShortLine bytes queued while the first is written
    int copies;         // of them left as copies
  } cases[] = {
      {"no room in the run's memory", 0, 1, 0},
      {"the copies fill the writer's own bound", SIZE_MAX, static_cast<int>(kQueuedCopies / kShortLine) + 1,
       static_cast<int>(kQueuedCopies / kShortLine)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    GatedOut out;
    CountedRoom room;
    room.limit = tc.limit;
    frameWriter w(
        out.Func(), [] {}, room.Room());
    std::vector<std::thread> writers;
    writers.emplace_back([&] { w.writeLine("first"); });
    ASSERT_TRUE(out.Entered());
    std::atomic<int> back{0};
    for (int i = 0; i < tc.lines; ++i) {
      writers.emplace_back([&w, &back, i] {
        w.writeLine(std::to_string(i) + std::string(kShortLine - 8, '.'));
        ++back;
      });
      ASSERT_TRUE(waits(w, i + 1));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (back < tc.copies && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(back, tc.copies) << "only the copies' threads went on";
    EXPECT_LE(room.held, kQueuedCopies);
    out.Open();
    for (auto& t : writers) t.join();
    EXPECT_EQ(out.Lines().size(), static_cast<std::size_t>(tc.lines) + 1);
    EXPECT_EQ(room.held, 0u);
  }
}

}  // namespace
}  // namespace brannox::bridge
