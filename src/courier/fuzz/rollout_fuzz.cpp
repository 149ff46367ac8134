// libFuzzer target for Codex's rollout files, read backwards under a budget and through the record
// rules. The first two bytes choose the block size and the budget, so small inputs still cross
// blocks and run out of budget. Whatever the bytes, the reader gives every non-blank line once,
// newest first, never reads past its budget, and the rules either find turns or give a reason.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "courier/codexmon.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The non-blank lines of bytes, last first.
std::vector<std::string> linesNewestFirst(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    std::string_view l =
        bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (l.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) out.emplace_back(l);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return {out.rbegin(), out.rend()};
}

brannox::fsx::File fileOf(std::string_view bytes) {
  int fd = ::memfd_create("rollout", MFD_CLOEXEC);
  require(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  return brannox::fsx::File(fd, "rollout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox;
  using namespace brannox::courier;
  if (size < 2) return 0;
  const std::size_t block = 1 + data[0] % 64;
  const std::int64_t budget0 = data[1] == 255 ? kRolloutBudget : data[1] * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  fsx::File f = fileOf(bytes);
  const ctx::Ctx bg = ctx::Background();

  std::vector<std::string> got;
  std::int64_t budget = budget0;
  std::string reason = walkCodexRollout(
      bg, f, budget,
      [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      },
      block);
  require(budget >= 0 && budget <= budget0);
  const std::vector<std::string> want = linesNewestFirst(bytes);
  if (reason.empty()) {
    require(got == want);
    require(budget0 - budget == static_cast<std::int64_t>(bytes.size()));
  } else {
    // Out of budget: the lines given are the newest ones, each once.
    require(reason == kReasonCap && budget == 0);
    require(got.size() <= want.size());
    for (std::size_t i = 0; i < got.size(); ++i) require(got[i] == want[i]);
  }

  const codexScan scan{.Home = "/nonexistent",
                       .Cwd = "/work/proj",
                       .Pointer = "POINTER",
                       .At = clock::Time::FromUnix(1767225600),
                       .Deadline = clock::Time::FromUnix(1767225600 + 240)};
  budget = budget0;
  codexFinding found = readCodexPermissions(bg, f, scan, budget, block);
  require(budget >= 0 && budget <= budget0);
  require(found.Reason.empty() || found.Turns.empty());
  require(found.Turns.size() <= 1);
  return 0;
}
