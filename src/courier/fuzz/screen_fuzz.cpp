// libFuzzer target for the screen classifiers and the pointer lines. The first byte picks the
// provider; the rest is the screen. Every classification is one of the known words, a death
// report keeps at most five lines, and a pointer built from the same bytes as a message (when
// they decode as a JSON object) never holds a control character, so it stays one typed line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "courier/texts.h"
#include "jsonx/jsonx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void requireOneLine(const std::string& line) {
  for (char ch : line) {
    const auto b = static_cast<unsigned char>(ch);
    require(b >= 0x20 && b != 0x7F);
  }
}

const char* const kProviders[] = {"claude", "codex", "cursor", "opencode", "other"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannox::courier;
  if (size < 1) return 0;
  const std::string provider = kProviders[data[0] % 5];
  const std::string screen(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string state = ClassifyComposer(screen, true, provider);
  require(state == kComposerUnknown || state == kComposerDialog || state == kComposerWaiting ||
          state == kComposerReady);
  require(ClassifyComposer(screen, false, provider) == kComposerUnknown);
  if (!HasReadyMarkers(provider)) require(state == kComposerUnknown);
  if (state == kComposerDialog) require(DialogHint(screen).has_value());
  (void)DialogHint(screen);

  DeathReport report = ClassifyDeath(screen, true, provider + " --flag");
  require(report.Tail.size() <= 5);
  require(!report.Reason.empty());

  auto message = brannox::jsonx::DecodeObject(screen);
  if (message.ok()) {
    requireOneLine(Pointer(*message, "self"));
    requireOneLine(GroupPointer({*message, *message}, "self"));
    requireOneLine(Reminder(message->Get("id").first));
  }
  return 0;
}
