// Throughput of vt::Screen::Write against libvterm (with its screen layer) on the same recorded-style
// terminal output: a scrolling build log, a redraw-heavy full-screen TUI and CJK text. The streams are
// generated deterministically; both emulators get them in the daemon's 8192-byte chunks.

#include <benchmark/benchmark.h>

extern "C" {
#include <vterm.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "uni/utf8.h"
#include "vt/screen.h"

namespace {

// Builds three byte streams from fixed seeds and feeds them to both emulators in equal chunks. The
// program first plays each stream into both and prints whether the final screens agree, then
// registers one benchmark per emulator and stream. A custom reporter keeps the throughputs by
// benchmark name, and the closing table looks them up under the same names to print ratios. The
// streams are built once and shared by all these steps.
constexpr int kColumns = 120;
constexpr int kRows = 40;
// Chunks are cut by byte count alone, so an escape sequence or a UTF-8 character can be split
// between two writes; both emulators meet the same splits.
constexpr std::size_t kChunk = 8192;

std::string utf8(char32_t r) {
  std::string out;
  brannox::uni::AppendRune(out, r);
  return out;
}

// The C++ standard fixes the sequence of mt19937 for a given seed, but not the results of its
// distributions, so the draws are reduced with a plain remainder.
struct Gen {
  std::mt19937 rng;
  explicit Gen(std::uint32_t seed) : rng(seed) {}
  // Gives 0 to n - 1; n must be above zero.
  int below(int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[rng() % N];
  }
};

const char* const kDirs[] = {"core", "net", "jsonx", "courier", "termd", "vt", "hub", "leader", "app"};
const char* const kFiles[] = {"screen", "parse", "client", "session", "decode",   "encode",
                              "pool",   "menu",  "frames", "state",   "receiver", "group"};
const char* const kWords[] = {"the",    "agent",  "message", "delivered", "pointer", "courier", "socket",
                              "leader", "wake",   "receipt", "terminal",  "screen",  "session", "token",
                              "status", "update", "reading", "waiting",   "claims",  "config"};

// A cmake + ninja + compiler + test run, as a pseudo terminal delivers it (CR LF line ends).
std::string build_log(std::size_t size) {
  Gen g(1);
  std::string out;
  int step = 0;
  // Whole pieces are added until the size is reached, so the result runs over by at most part of
  // one piece and never ends inside a sequence.
  while (out.size() < size) {
    // Out of 100 draws, about 60 are progress lines, 15 status redraws, 10 warnings, 7 link lines
    // and 8 test results.
    const int kind = g.below(100);
    const std::string file = std::string("src/") + g.pick(kDirs) + "/" + g.pick(kFiles) + ".cpp";
    char buf[512];
    if (kind < 60) {
      std::snprintf(buf, sizeof buf, "[%3d%%] \033[32mBuilding CXX object %s.o\033[0m\r\n", step % 101,
                    file.c_str());
      out += buf;
    } else if (kind < 75) {
      // ninja's single status line, redrawn in place.
      std::snprintf(buf, sizeof buf, "\r[%d/2048] Building CXX object CMakeFiles/brannox_core.dir/%s.o\033[K",
                    step, file.c_str());
      out += buf;
      // About three in four redraws leave the cursor on the status line, so the next piece goes on
      // from there or starts over with its carriage return.
      if (g.below(4) == 0) out += "\r\n";
    } else if (kind < 85) {
      // Drawn once, because the message's location and the quoted source line must show the same
      // number.
      const int line = 1 + g.below(900);
      std::snprintf(buf, sizeof buf,
                    "\033[1m%s:%d:%d: \033[0;1;35mwarning: \033[0m\033[1munused variable '%s' "
                    "[-Wunused-variable]\033[0m\r\n %4d |     int %s = %d;\r\n      |         "
                    "\033[0;1;32m^~~~\033[0m\r\n",
                    file.c_str(), line, 5 + g.below(30), g.pick(kWords), line, g.pick(kWords), g.below(100));
      out += buf;
    } else if (kind < 92) {
      // A long link line that wraps over several rows.
      out += "/usr/bin/c++ -O2 -Wall -Wextra";
      // Each path takes at least 46 characters, so twenty of them need 920 or more and run over at
      // least seven rows of 120 columns.
      for (int i = 0; i < 20; ++i)
        out += std::string(" CMakeFiles/brannox_core.dir/src/") + g.pick(kDirs) + "/" + g.pick(kFiles) +
               ".cpp.o";
      out += " -o brannox -lfmt -lre2 -lcurl -lssl -lcrypto\r\n";
    } else {
      const std::string name = std::string(g.pick(kWords)) + "_" + g.pick(kWords);
      std::snprintf(
          buf, sizeof buf,
          "\033[0;32m[ RUN      ] \033[mScreen.%s\r\n\033[0;32m[       OK ] \033[mScreen.%s (%d ms)\r\n",
          name.c_str(), name.c_str(), g.below(40));
      out += buf;
    }
    ++step;
  }
  return out;
}

// A full-screen program, still running at the end: alternate screen, cursor hidden, whole-screen repaints
// with 256-colour and true-colour attributes, box drawing, a spinner, a scrolling log pane and a status line.
std::string tui_stream(std::size_t size) {
  Gen g(2);
  const char32_t spinner[] = {0x280B, 0x2819, 0x2839, 0x2838, 0x283C, 0x2834, 0x2826, 0x2827, 0x2807, 0x280F};
  std::string out = "\033[?1049h\033[?25l\033[?2004h\033[2J";
  // 118 dashes and the two corners fill the 120 columns exactly.
  const std::string hbar = [] {
    std::string s;
    for (int i = 0; i < kColumns - 2; ++i) s += utf8(0x2500);
    return s;
  }();
  int frame = 0;
  char buf[256];
  while (out.size() < size) {
    // Now and then the program is suspended and resumed: back to the main screen and in again.
    if (frame % 500 == 499) out += "\033[?1049l$ fg\r\n\033[?1049h";
    // Every 60th frame starts from a cleared screen; the others paint over what is there.
    if (frame % 60 == 0) out += "\033[H\033[2J";
    out += "\033[?25l\033[1;1H\033[7m brannox pool";
    // The title takes 13 columns and the frame counter 13 more, so 94 spaces make the inverse bar
    // exactly 120 wide.
    out += std::string(kColumns - 26, ' ');
    std::snprintf(buf, sizeof buf, "frame %6d \033[0m", frame);
    out += buf;
    out += "\033[2;1H\033[38;5;240m" + utf8(0x250C) + hbar + utf8(0x2510) + "\033[0m";
    // Most rows are repainted every frame, word by word in changing colours.
    for (int row = 3; row < kRows - 4; ++row) {
      // About a fifth of the rows keep what an earlier frame drew.
      if (g.below(10) < 2) continue;
      std::snprintf(buf, sizeof buf, "\033[%d;1H\033[38;5;240m%s\033[0m ", row, utf8(0x2502).c_str());
      out += buf;
      // Counts printed columns, not bytes, since the colour sequences take no room; the border and
      // its space are the first 2.
      int width = 2;
      // Stopping at 104 keeps a row from wrapping. From 103, the longest word with its space (10)
      // and a number (5) reach 118 of the 120 columns.
      while (width < kColumns - 16) {
        const char* w = g.pick(kWords);
        // 16 to 231 is the colour cube of the 256-colour palette, so the 16 basic colours are left
        // out.
        std::snprintf(buf, sizeof buf, "\033[38;5;%dm%s\033[0m ", 16 + g.below(216), w);
        out += buf;
        width += static_cast<int>(std::strlen(w)) + 1;
        if (g.below(12) == 0) {
          std::snprintf(buf, sizeof buf, "\033[1;38;2;%d;%d;%dm%d\033[22;39m ", g.below(256), g.below(256),
                        g.below(256), g.below(10000));
          out += buf;
          width += 5;
        }
      }
      out += "\033[K";
    }
    // The log pane scrolls inside its own region.
    std::snprintf(buf, sizeof buf, "\033[%d;%dr\033[%d;1H\r\n\033[2m%08d\033[22m ", kRows - 4, kRows - 2,
                  kRows - 2, frame);
    // With 40 rows the region is rows 36 to 38. The cursor is put on row 38, the region's last, so
    // the line feed scrolls these three rows and leaves the rest of the screen alone.
    out += buf;
    for (int i = 0; i < 8; ++i) out += std::string(g.pick(kWords)) + " ";
    // Gives the scrolling region back to the whole screen; otherwise later line feeds would still
    // be confined to the pane.
    out += "\033[r";
    // A spinner and a true-colour status line.
    for (int tick = 0; tick < 4; ++tick) {
      // Four steps a frame through ten shapes: frame 0 shows 0 to 3, frame 1 shows 4 to 7, frame 2
      // shows 8, 9, 0 and 1.
      std::snprintf(buf, sizeof buf, "\033[%d;3H\033[36m%s\033[0m", kRows - 1,
                    utf8(spinner[(frame * 4 + tick) % 10]).c_str());
      out += buf;
    }
    std::snprintf(buf, sizeof buf,
                  "\033[%d;1H\033[48;2;30;30;46m\033[38;2;205;214;244m  %d agents  %d delivered  %d waiting",
                  kRows, 1 + g.below(9), g.below(1000), g.below(20));
    out += buf;
    // The erase comes before the attribute reset, so the rest of the status row is cleared while
    // its background colour is still set.
    out += "\033[K\033[0m\033[5;10H\033[?25h";
    ++frame;
  }
  return out;
}

// Chinese, Japanese and Korean prose with some ASCII, full-width punctuation and emoji, wrapping at
// the right edge (wide characters at the last column included).
std::string cjk_text(std::size_t size) {
  Gen g(3);
  std::string out;
  while (out.size() < size) {
    // A line has 10 to 159 pieces. 60 wide characters already fill a row, so the longer lines
    // wrap, and ASCII words of odd width shift the columns so that a wide character can meet a
    // single free one.
    const int len = 10 + g.below(150);
    for (int i = 0; i < len; ++i) {
      // About half the draws are Han characters, 12 in 100 hiragana, 10 Hangul, 6 full-width
      // forms, 2 emoji, 8 ideographic comma or full stop, and 12 ASCII words.
      const int kind = g.below(100);
      if (kind < 50) {
        out += utf8(0x4E00 + static_cast<char32_t>(g.below(0x5000)));
      } else if (kind < 62) {
        out += utf8(0x3041 + static_cast<char32_t>(g.below(0x55)));
      } else if (kind < 72) {
        // 0x2BA4 syllables from 0xAC00 end at 0xD7A3, the last Hangul syllable.
        out += utf8(0xAC00 + static_cast<char32_t>(g.below(0x2BA4)));
      } else if (kind < 78) {
        out += utf8(0xFF01 + static_cast<char32_t>(g.below(0x5E)));
      } else if (kind < 80) {
        out += utf8(0x1F600 + static_cast<char32_t>(g.below(0x40)));
      } else if (kind < 88) {
        out += utf8(0x3001 + static_cast<char32_t>(g.below(2)));
      } else {
        out += std::string(g.pick(kWords)) + " ";
      }
    }
    if (g.below(8) == 0) out += "\033[1;33m" + utf8(0x2605) + "\033[0m";
    out += "\r\n";
  }
  return out;
}

struct Stream {
  std::string name;
  std::string bytes;
};

// The vector is const and lives until the program ends, so the addresses of its elements can be
// given to the registered benchmarks.
const std::vector<Stream>& streams() {
  static const std::vector<Stream> all = {
      {"build_log", build_log(4 << 20)},
      {"tui_redraw", tui_stream(4 << 20)},
      {"cjk_text", cjk_text(3 << 20)},
  };
  return all;
}

// libvterm takes rows before columns, the reverse of vt::New. Without the alternate screen
// enabled, the TUI stream's switches would have no second buffer to go to. The caller frees the
// result.
VTerm* new_vterm() {
  VTerm* vt = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  return vt;
}

// Empties the buffer in which libvterm queues its replies to the program, so that it does not fill
// up over a long stream.
void drain(VTerm* vt) {
  char sink[256];
  while (vterm_output_read(vt, sink, sizeof sink) > 0) {
  }
}

void BM_vt(benchmark::State& state, const Stream* s) {
  const std::string& in = s->bytes;
  for (auto _ : state) {
    state.PauseTiming();
    // A new screen for every iteration, built with the clock stopped, so that each one starts from
    // the same state.
    brannox::vt::Screen screen = brannox::vt::New(kColumns, kRows);
    state.ResumeTiming();
    for (std::size_t at = 0; at < in.size(); at += kChunk) {
      // substr cuts the last chunk to what is left; the libvterm loop has to work out that length
      // itself.
      screen.Write(std::string_view(in).substr(at, kChunk));
    }
    benchmark::DoNotOptimize(screen.CursorX());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

void BM_libvterm(benchmark::State& state, const Stream* s) {
  const std::string& in = s->bytes;
  for (auto _ : state) {
    state.PauseTiming();
    VTerm* vt = new_vterm();
    state.ResumeTiming();
    for (std::size_t at = 0; at < in.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, in.size() - at);
      vterm_input_write(vt, in.data() + at, n);
      drain(vt);
    }
    benchmark::ClobberMemory();
    // Freeing the terminal is kept out of the time, like creating it.
    state.PauseTiming();
    vterm_free(vt);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

// The visible text of libvterm's screen in vt's rendering, to show that both drew the same thing.
std::string vterm_text(VTerm* vt) {
  VTermScreen* screen = vterm_obtain_screen(vt);
  std::vector<std::string> lines;
  for (int row = 0; row < kRows; ++row) {
    std::string line;
    for (int col = 0; col < kColumns; ++col) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      if (cell.chars[0] == 0xFFFFFFFFu) continue;  // right half of a wide character
      // An empty cell holds 0 and becomes a space, so that text further right keeps its column.
      line += cell.chars[0] == 0 ? std::string(" ") : utf8(cell.chars[0]);
      // The cell's further entries are combining characters, which belong to the same column.
      for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) line += utf8(cell.chars[i]);
      if (cell.width == 2) ++col;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  // Newlines go between lines only, with none after the last; blank cells at line ends and blank
  // rows at the bottom are already gone.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void compare_screens() {
  for (const Stream& s : streams()) {
    brannox::vt::Screen screen = brannox::vt::New(kColumns, kRows);
    VTerm* vt = new_vterm();
    for (std::size_t at = 0; at < s.bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, s.bytes.size() - at);
      screen.Write(std::string_view(s.bytes).substr(at, n));
      vterm_input_write(vt, s.bytes.data() + at, n);
      drain(vt);
    }
    // A difference is only printed; the benchmarks run all the same. This also plays every stream
    // once before any timing.
    const bool same = screen.Text() == vterm_text(vt);
    std::printf("%-10s %6.2f MB; final screens %s\n", s.name.c_str(), s.bytes.size() / 1e6,
                same ? "identical" : "differ");
    vterm_free(vt);
  }
}

// Keeps each run's throughput so the summary can put the two emulators side by side; with
// --benchmark_repetitions the median counts.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> mbps;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Lets single runs and the median through; the mean, the deviation and other aggregates
      // would otherwise overwrite the figure.
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // The name as registered, such as "vt/build_log", without the suffixes the library adds for
      // options; main looks it up in this form.
      const std::string name = r.run_name.function_name;
      // Without repetitions the run's own figure is kept. With them a single run fills the entry
      // first, the median replaces it, and the name in medians_ stops later single runs from
      // changing it.
      if (median || !medians_.count(name)) mbps[name] = it->second.value / 1e6;
      if (median) medians_.insert(name);
    }
    // The usual console output is still printed by the base class.
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  compare_screens();
  for (const Stream& s : streams()) {
    // The names here and the lookups in the summary below must match, or the table loses its rows.
    benchmark::RegisterBenchmark(("vt/" + s.name).c_str(), BM_vt, &s)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libvterm/" + s.name).c_str(), BM_libvterm, &s)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-12s %12s %14s %8s\n", "stream", "vt MB/s", "libvterm MB/s", "ratio");
  // Sums of time, not of ratios. For two 4 MB streams at 200 against 100 MB/s and 50 against 50,
  // the times are 0.10 and 0.12 s, so the overall ratio is 1.20, not the mean of 1.50.
  double vt_total = 0, vterm_total = 0;
  for (const Stream& s : streams()) {
    const double a = reporter.mbps["vt/" + s.name];
    const double b = reporter.mbps["libvterm/" + s.name];
    // A benchmark that was filtered out or failed has no entry, and the lookup gives 0. The stream
    // is then left out of the totals too, so both always cover the same streams.
    if (a == 0 || b == 0) continue;
    std::printf("%-12s %12.1f %14.1f %7.2fx\n", s.name.c_str(), a, b, a / b);
    // Total time over all streams, for one overall figure.
    vt_total += s.bytes.size() / a;
    vterm_total += s.bytes.size() / b;
  }
  if (vt_total > 0 && vterm_total > 0)
    std::printf("%-12s %35s %7.2fx\n", "overall", "", vterm_total / vt_total);
  benchmark::Shutdown();
  return 0;
}
