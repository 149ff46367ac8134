// A stand-in for a tool's "--help", for the no-daemon probe tests. COURIER_HELP picks the answer:
//   listed       the flag in the Options section on standard output
//   unlisted     an Options section without the flag
//   stderr       the flag listed on standard error only
//   big          the flag listed, after more than 64 KiB of standard output
//   big-stderr   the flag listed on standard output, more than 64 KiB on standard error
//   fail         the flag listed, then exit status 2
// COURIER_HELP_COUNT names a file that gets one byte per run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kListed[] =
    "Usage: codex [OPTIONS]\n\nOptions:\n  -m, --model <MODEL>\n  -n, --no-daemon  Run alone\n";
const char kUnlisted[] = "Usage: codex [OPTIONS]\n\nOptions:\n  -m, --model <MODEL>\n";

void filler(FILE* f) {
  std::string line(99, 'x');
  line.push_back('\n');
  for (int i = 0; i < 700; ++i) std::fputs(line.c_str(), f);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* count = std::getenv("COURIER_HELP_COUNT")) {
    if (FILE* f = std::fopen(count, "a")) {
      std::fputc('x', f);
      std::fclose(f);
    }
  }
  if (argc != 2 || std::strcmp(argv[1], "--help") != 0) return 64;
  const char* mode_env = std::getenv("COURIER_HELP");
  const std::string mode = mode_env ? mode_env : "";
  if (mode == "listed") {
    std::fputs(kListed, stdout);
  } else if (mode == "unlisted") {
    std::fputs(kUnlisted, stdout);
  } else if (mode == "stderr") {
    std::fputs(kUnlisted, stdout);
    std::fputs(kListed, stderr);
  } else if (mode == "big") {
    filler(stdout);
    std::fputs(kListed, stdout);
  } else if (mode == "big-stderr") {
    std::fputs(kListed, stdout);
    filler(stderr);
  } else if (mode == "fail") {
    std::fputs(kListed, stdout);
    return 2;
  }
  return 0;
}
