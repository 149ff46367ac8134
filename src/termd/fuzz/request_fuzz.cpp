// libFuzzer target for the daemon's request lines. The input is what a client sends: lines are
// cut by the daemon's reader (first through a tiny source, then in one piece, which must agree),
// the first also through the short limit before the cookie, then checked as the authentication line, and
// every later one is decoded and answered by the request handlers that start no program, on a daemon without
// sessions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "termd/internal.h"

namespace {

using namespace brannox;

void require(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> lines_of(std::string_view input, std::size_t piece, bool* too_long) {
  std::size_t at = 0;
  termd::LineReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min({n, piece, input.size() - at});
    std::memcpy(buf, input.data() + at, take);
    at += take;
    return take;
  });
  std::vector<std::string> out;
  for (;;) {
    auto line = r.readLine();
    if (!line.ok()) {
      *too_long = line.error().Text() == "termd: line too long";
      return out;
    }
    require(line->size() < termd::kMaxLine);
    require(line->empty() || (line->back() != '\n' && line->back() != '\r'));
    out.push_back(std::move(*line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool cut_long = false, whole_long = false;
  auto lines = lines_of(input, 7, &cut_long);
  require(lines == lines_of(input, termd::kReadBuffer, &whole_long));
  require(cut_long == whole_long);
  // Before the cookie the daemon takes only a short first line; a longer one is refused, never
  // gathered.
  {
    std::size_t at = 0;
    termd::LineReader hello([&](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t take = std::min(n, input.size() - at);
      std::memcpy(buf, input.data() + at, take);
      at += take;
      return take;
    });
    hello.setLimit(termd::kHelloLine);
    auto first = hello.readLine();
    if (first.ok()) {
      require(first->size() < termd::kHelloLine);
      require(!lines.empty() && *first == lines[0]);
    }
    require(at <= 2 * termd::kReadBuffer + termd::kHelloLine);
  }
  if (lines.empty()) return 0;

  static const std::string cookie(64, 'a');
  (void)termd::authenticates(lines[0], cookie);

  auto s = std::make_shared<termd::ServerState>();
  s->options.Now = [] { return clock::Time::FromUnix(1700000000); };
  s->options.Log = [](std::string_view) {};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto req = jsonx::DecodeObject(lines[i]);
    jsonx::Object answer;
    if (!req.ok()) {
      answer = termd::errorAnswer("bad json");
    } else {
      std::string cmd = req->String("cmd");
      (void)termd::number(*req, "cols", 200);
      (void)termd::number(*req, "rows", 50);
      (void)termd::stringsOf(*req, "command");
      if (auto size = req->ObjectAt("resize")) (void)termd::number(size, "cols", 200);
      if (auto in = termd::decodeBase64(req->String("in"))) require(in->size() <= lines[i].size());
      if (cmd == "state") {
        answer = s->state(req->String("name"));
      } else if (cmd == "list") {
        answer = s->list();
      } else if (cmd == "kill") {
        answer = s->kill(req->String("name"));
      } else if (cmd == "capture") {
        answer = s->capture(*req);
      } else if (cmd == "send") {
        answer = s->send(*req);
      } else if (cmd == "respawn") {
        answer = s->respawn(*req);
      } else {
        answer = termd::errorAnswer("unknown cmd \"" + cmd + "\"");
      }
    }
    auto text = jsonx::Encode(answer, "");
    require(text.ok());
    require(text->find('\n') == std::string::npos);
  }
  return 0;
}
