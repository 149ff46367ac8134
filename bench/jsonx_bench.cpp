// jsonx against nlohmann::ordered_json on documents shaped like an MCP tools/list answer; and the
// checking modes (what the bridge runs over every request line) against simdjson's validating
// parse, on request lines of 16 MiB whose arguments hold one value of a shape: a long string, or
// the small values that cost a scan the most per byte.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <simdjson.h>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonx/jsonx.h"
#include "jsonx/keep.h"

namespace {

using brannox::jsonx::Decode;
using brannox::jsonx::Encode;
using brannox::jsonx::Value;

// A small deterministic generator, so every run measures the same bytes.
struct Lcg {
  // A fixed seed makes every new Lcg yield the same sequence; nothing is taken from time or the
  // system.
  std::uint64_t s = 0x2545F4914F6CDD1Dull;
  std::uint32_t next() {
    // The product wraps modulo 2^64, which is defined for unsigned integers and is the generator's
    // modulus.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat with short periods, so the top 31 are used; results
    // lie in 0 to 2^31 - 1.
    return static_cast<std::uint32_t>(s >> 33);
  }
  // Yields 0 to n - 1; n must not be zero, as it is the divisor.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// The last five entries put two-, three- and four-byte UTF-8 sequences among the ASCII words, so
// string code can't stay on an ASCII-only path.
const char* const kWords[] = {"read",         "the",        "file",     "message",      "agent",
                              "conversation", "returns",    "when",     "token",        "platform",
                              "unread",       "deliver",    "terminal", "pointer",      "schema",
                              "caf\u00e9",    "na\u00efve", "\u2014",   "\u4e2d\u6587", "\U0001F680"};

// The generator comes by reference, so each call moves it on: one draw per word and one for the
// ending. Adding or dropping a draw changes all text generated after it.
std::string sentence(Lcg& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[r.below(sizeof kWords / sizeof kWords[0])];
  }
  // About one sentence in four ends with newlines, quotes and a backslash, which JSON must escape,
  // so both the escaping and unescaping paths are exercised.
  if (r.below(4) == 0) s += "\n\nExample: \"quoted\" \\ path";
  return s;
}

// A compact tools/list answer of at least `size` bytes.
std::string tools_list(std::size_t size) {
  using brannox::jsonx::List;
  using brannox::jsonx::NewObject;
  using brannox::jsonx::Object;
  // Starting afresh on each call means a larger document begins with the same tools as a smaller
  // one.
  Lcg r;
  List tools;
  // Sums the compact size of each tool plus one byte for its comma. The envelope isn't counted, so
  // the finished answer is a little over the requested size, which is checked only between whole
  // tools.
  std::size_t approx = 0;
  for (int i = 0; approx < size; ++i) {
    Object props = NewObject();
    List required;
    int nprops = 1 + static_cast<int>(r.below(6));
    for (int p = 0; p < nprops; ++p) {
      Object prop = NewObject();
      std::string name = fmt::format("param_{}", p);
      switch (r.below(4)) {
        case 0:
          prop.Set("type", "string");
          break;
        case 1:
          prop.Set("type", "integer");
          prop.Set("minimum", 0);
          prop.Set("maximum", static_cast<std::int64_t>(r.below(100000)));
          break;
        case 2:
          prop.Set("type", "number");
          // Eighths are exact in binary and need at most three decimals: 437 / 8.0 is 54.625.
          // Whole results such as 800 / 8.0 occur too.
          prop.Set("default", r.below(1000) / 8.0);
          break;
        default:
          prop.Set("type", "array");
          prop.Set("items", [] {
            Object o = NewObject();
            o.Set("type", "string");
            return o;
          }());
      }
      prop.Set("description", sentence(r, 4 + static_cast<int>(r.below(12))));
      // Roughly half the parameters are required; when none is, the schema still carries an empty
      // list.
      if (r.below(2)) required.push_back(name);
      props.Set(name, prop);
    }
    Object schema = NewObject();
    schema.Set("type", "object");
    schema.Set("properties", props);
    schema.Set("required", required);
    schema.Set("additionalProperties", false);
    Object annotations = NewObject();
    annotations.Set("readOnlyHint", r.below(2) == 0);
    annotations.Set("idempotentHint", r.below(2) == 0);
    Object tool = NewObject();
    tool.Set("name", fmt::format("tool_{:05}", i));
    tool.Set("title", sentence(r, 3));
    tool.Set("description", sentence(r, 20 + static_cast<int>(r.below(60))));
    tool.Set("inputSchema", schema);
    tool.Set("annotations", annotations);
    // Each tool is encoded once just to learn its length; this is setup cost, outside any timed
    // loop.
    approx += Encode(tool, "").value().size() + 1;
    tools.push_back(tool);
  }
  Object result = NewObject();
  result.Set("tools", tools);
  Object answer = NewObject();
  answer.Set("jsonrpc", "2.0");
  answer.Set("id", 1);
  answer.Set("result", result);
  return Encode(answer, "").value();
}

// Builds each size once and keeps it, so benchmarks of one size share the same bytes. References
// stay valid as other sizes are added because std::map doesn't move its nodes. The map has no
// lock, so calls must not overlap.
const std::string& document(std::size_t mib) {
  static std::map<std::size_t, std::string> docs;
  auto it = docs.find(mib);
  if (it == docs.end()) it = docs.emplace(mib, tools_list(mib << 20)).first;
  return it->second;
}

// The document is fetched before the loop, so generating it isn't timed. The decoded value dies at
// the end of each iteration, so freeing the tree is part of the figure.
void BM_Decode_jsonx(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto v = Decode(doc);
    // A failed decode would stop early and look fast, so it ends the program instead.
    if (!v.ok()) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}

// No result check is needed here: parse throws on malformed input.
void BM_Decode_nlohmann(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}

// Decodes once up front and times only the encoding, including allocation and release of the
// output string.
template <bool Indent>
void BM_Encode_jsonx(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  Value v = Decode(doc).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = Encode(v, Indent ? "  " : "");
    if (!out.ok()) std::abort();
    // Throughput counts bytes written, not the compact input's size, so the indented run is
    // credited with its added whitespace.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

template <bool Indent>
void BM_Encode_nlohmann(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  auto v = nlohmann::ordered_json::parse(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // An indent of -1 is nlohmann's compact form, matching the empty indent given to Encode.
    std::string out = v.dump(Indent ? 2 : -1);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// A request line of about 16 MiB: a tools/call whose arguments hold one value of the shape.
const std::string& request_line(const std::string& shape) {
  static std::map<std::string, std::string> lines;
  auto it = lines.find(shape);
  if (it != lines.end()) return it->second;
  // 16777216 - 1024 = 16776192 bytes for the value. The text around it takes 95 bytes, so the
  // whole line stays below 16 MiB.
  constexpr std::size_t kValue = (16 << 20) - 1024;
  std::string v;
  v.reserve(kValue);
  if (shape == "zeros" || shape == "empty_objects") {
    const std::string item = shape == "zeros" ? "0" : "{}";
    // The first item goes in without a comma. The loop then reserves two bytes beyond the item,
    // for its comma and the closing bracket; "zeros" ends at 16776191 bytes, holding 8388095
    // items.
    v = "[" + item;
    while (v.size() + item.size() + 2 <= kValue) v.append(",").append(item);
    v += "]";
  } else {
    // The escape is six input characters that decode to two UTF-8 bytes. Any shape name not tested
    // for here falls through to the plain string of x.
    const std::string unit = shape == "u_escapes" ? "\\u00e9" : "x";
    v = "\"";
    while (v.size() + unit.size() + 1 <= kValue) v += unit;
    v += "\"";
  }
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{"note":)" + v +
      "}}}";
  return lines.emplace(shape, std::move(line)).first->second;
}

// What the bridge keeps of a request line.
constexpr brannox::jsonx::Keep kArguments[] = {{"client_message_id"}};
// The generated line puts its large value in params.arguments.note, a member none of these tables
// names. Each table must be declared before the one that points to it.
constexpr brannox::jsonx::Keep kParams[] = {{"name"}, {"cursor"}, {"arguments", kArguments}};
constexpr brannox::jsonx::Keep kShell[] = {{"jsonrpc"}, {"id"}, {"method"}, {"params", kParams}};

void BM_Scan_DecodeKeeping(benchmark::State& state, std::string shape) {
  const std::string& line = request_line(shape);
  for (auto _ : state) {
    std::size_t decoded = 0;
    // The count is reset each iteration and then handed to DoNotOptimize, so the compiler can't
    // discard it.
    auto v = brannox::jsonx::DecodeKeeping(line, kShell, &decoded);
    if (!v.ok()) std::abort();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_Scan_DecodedSize(benchmark::State& state, std::string shape) {
  const std::string& line = request_line(shape);
  for (auto _ : state) benchmark::DoNotOptimize(brannox::jsonx::DecodedSize(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

// simdjson's DOM parse validates the whole document (structure, numbers, strings, UTF-8) at
// SIMD speed; the line is padded once, outside the loop, as simdjson needs.
void BM_Scan_simdjson(benchmark::State& state, std::string shape) {
  const std::string& line = request_line(shape);
  simdjson::padded_string padded(line);
  // One parser serves all iterations, so its buffers are reused rather than allocated each time.
  // The parsed document lives in the parser and is replaced by the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

// Both libraries must agree on the bytes before their speeds mean anything.
void check_same_output() {
  // These are the sizes registered below, so this check also fills the cache the benchmarks read
  // from.
  for (std::size_t mib : {1, 16}) {
    const std::string& doc = document(mib);
    auto mine = Decode(doc).value();
    auto theirs = nlohmann::ordered_json::parse(doc);
    // Compares whole strings, indented and compact, so a difference in member order, escaping or
    // number format counts as disagreement.
    if (Encode(mine, "  ").value() != theirs.dump(2) || Encode(mine, "").value() != theirs.dump()) {
      fmt::print(stderr, "jsonx and nlohmann disagree on the {} MiB document\n", mib);
      std::exit(1);
    }
  }
}

}  // namespace

// The argument is the document size in MiB, read back through state.range(0).
BENCHMARK(BM_Decode_jsonx)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_nlohmann)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_jsonx<true>)
    ->Name("BM_EncodeIndent_jsonx")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_nlohmann<true>)
    ->Name("BM_EncodeIndent_nlohmann")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_jsonx<false>)
    ->Name("BM_EncodeCompact_jsonx")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_nlohmann<false>)
    ->Name("BM_EncodeCompact_nlohmann")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

// Each shape by every scanner, side by side.
BENCHMARK_CAPTURE(BM_Scan_DecodeKeeping, long_string, "long_string")->Unit(benchmark::kMillisecond);
// The second macro argument only labels the result; the quoted third is the shape passed to the
// function, and must match a name request_line knows to get that shape.
BENCHMARK_CAPTURE(BM_Scan_DecodedSize, long_string, "long_string")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_simdjson, long_string, "long_string")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodeKeeping, zeros, "zeros")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodedSize, zeros, "zeros")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_simdjson, zeros, "zeros")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodeKeeping, empty_objects, "empty_objects")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodedSize, empty_objects, "empty_objects")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_simdjson, empty_objects, "empty_objects")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodeKeeping, u_escapes, "u_escapes")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_DecodedSize, u_escapes, "u_escapes")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan_simdjson, u_escapes, "u_escapes")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Runs before the command line is read, so a disagreement stops the program whichever benchmarks
  // were selected.
  check_same_output();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
