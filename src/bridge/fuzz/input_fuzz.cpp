// libFuzzer target for the bridge's input side: any byte stream through the line reader and the
// input task's routing, in the three modes (bound over a fake platform, unbound, binding failed).
// The first byte picks the mode and how the stream is cut into reads. Every frame must be one line
// of JSON; a frame's id must be the id of a request line, byte for byte, or null; no request line
// gets two frames, and a notification gets none.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/internal.h"
#include "jsrt/jsrt.h"
#include "testing/fuzz/require.h"

namespace {

using namespace brannox;
using testkit::Require;

class chunks : public bridge::Reader {
 public:
  chunks(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> Read(const ctx::Ctx&, char* buf, std::size_t n) override {
    if (data_.empty()) return fault::EndOfInput();
    std::size_t k = std::min({n, step_, data_.size()});
    data_.copy(buf, k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

// The lines of the input, split here by the same three line ends.
std::vector<std::string> split(std::string_view in) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '\n' || ch == '\r') {
      out.push_back(cur);
      cur.clear();
      any = false;
      if (ch == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      cur.push_back(ch);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

std::string encoded(const jsonx::Value& v) {
  return jsonx::Encode(v, "").value_or("<unencodable>");
}

bool is_null(const jsonx::Value& v) {
  return v.IsNone() || (v.kind() == jsonx::Kind::Object && !v.AsObject());
}

// A project with two agents, for the unbound mode's use_agent.
const std::string& agents_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brannox-bridge-fuzz-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    std::string agents = root + "/agents";
    ::mkdir(agents.c_str(), 0700);
    for (const char* name : {"alpha", "beta"}) {
      std::string path = agents + "/" + name + ".json";
      FILE* f = std::fopen(path.c_str(), "w");
      std::fputs("{\"token\":\"tok\",\"mcp_url\":\"http://127.0.0.1:9/mcp\"}", f);
      std::fclose(f);
      ::chmod(path.c_str(), 0600);
    }
    return agents;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::size_t step = 1 + (data[0] / 3) % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> frames;
  bridge::Options o;
  o.AgentsDir = agents_dir();
  o.Stdin = std::make_shared<chunks>(in, step == 64 ? 65536 : step);
  o.Stdout = [&frames](std::string_view bytes) -> Status {
    frames.emplace_back(bytes);
    return {};
  };
  o.Forward = [](const ctx::Ctx&, const mcpclient::Identity&,
                 const jsonx::Object& f) -> std::optional<jsonx::Object> {
    // As the real Forward: nothing for a notification.
    auto [id, has] = f.Get("id");
    if (!has || is_null(id)) return std::nullopt;
    return bridge::frame(f.Get("id").first, "result", jsonx::NewObject());
  };
  std::optional<agentcfg::Config> bound;
  std::vector<agentcfg::Entry> available;
  std::string err;
  if (mode == 0) {
    agentcfg::Config cfg;
    cfg.File = jsonx::NewObject();
    cfg.File.Set("token", "tok");
    cfg.Path = agents_dir() + "/alpha.json";
    bound = cfg;
  } else if (mode == 1) {
    available = agentcfg::Pool(agents_dir());
  } else {
    err = "no agent in this project's pool";
  }
  Err run_err = bridge::Run(ctx::Background(), bound, available, err, std::move(o));
  Require(!run_err);

  // What may be answered: request ids (each at most once) and null for framing errors.
  std::map<std::string, int> ids;
  int lines = 0;
  int unbound_initialize_notes = 0;
  for (const std::string& raw : split(in)) {
    ++lines;
    std::string_view text = jsrt::Trim(raw);
    if (text.empty()) continue;
    auto doc = jsonx::Decode(text);
    if (!doc.ok() || !doc->AsObject()) continue;
    jsonx::Object req = doc->AsObject();
    // A large line's shell says what the decoded line says.
    {
      jsonx::Object shell = bridge::shellOf(text);
      for (const char* key : {"jsonrpc", "id", "method"}) {
        auto [want, has_want] = req.Get(key);
        auto [got, has_got] = shell.Get(key);
        Require(has_want == has_got && encoded(want) == encoded(got));
      }
      for (const char* key : {"name", "cursor"}) {
        Require(encoded(req.ObjectAt("params").Get(key).first) ==
                encoded(shell.ObjectAt("params").Get(key).first));
      }
    }
    auto [id, has] = req.Get("id");
    if (has && !is_null(id)) {
      ids[encoded(id)]++;
    } else if (mode == 1 && req.String("method") == "initialize") {
      ++unbound_initialize_notes;
    }
  }
  int without_id = 0;
  int list_changed = 0;
  for (const std::string& f : frames) {
    Require(!f.empty() && f.back() == '\n');
    Require(f.find('\n') == f.size() - 1);
    auto doc = jsonx::DecodeObject(std::string_view(f).substr(0, f.size() - 1));
    Require(doc.ok());
    auto [id, has] = doc->Get("id");
    if (!has) {
      if (doc->String("method") == "notifications/tools/list_changed") {
        ++list_changed;
      } else {
        ++without_id;
      }
      continue;
    }
    if (is_null(id)) continue;
    auto it = ids.find(encoded(id));
    Require(it != ids.end() && it->second > 0);
    --it->second;
  }
  Require(list_changed <= 1);
  Require(mode == 1 || (without_id == 0 && list_changed == 0));
  Require(without_id <= unbound_initialize_notes);
  Require(static_cast<int>(frames.size()) <= lines + list_changed);
  return 0;
}
