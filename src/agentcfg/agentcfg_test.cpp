#include "agentcfg/agentcfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "jsonx/jsonx.h"
#include "strx/strx.h"
#include "testing/tempdir.h"

namespace brannox::agentcfg {
namespace {

namespace fs = std::filesystem;

class InDir : public ::testing::Test {
 protected:
  // The mode is set whatever the umask, since Load judges it.
  std::string Put(const std::string& name, const std::string& body, mode_t mode = 0600) {
    std::string p = tmp_.Join(name);
    testkit::WriteFile(p, body);
    ::chmod(p.c_str(), mode);
    return p;
  }

  testkit::TempDir tmp_{"agentcfg"};
  const std::string dir_ = tmp_.path();
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using PoolTest = InDir;

TEST_F(PoolTest, ListsOnlyAgentConfigsInByteOrder) {
  for (const char* name : {"bob.json", "notes.txt", ".last-session.json", ".alice.courier.lock", "alice.json",
                           "Zed.json", ".json", "alice.json.tmp"}) {
    Put(name, "{}");
  }
  std::vector<Entry> want = {
      {"Zed", dir_ + "/Zed.json"},  // upper case sorts first in byte order
      {"alice", dir_ + "/alice.json"},
      {"bob", dir_ + "/bob.json"},
  };
  EXPECT_EQ(Pool(dir_), want);
  EXPECT_EQ(Pool(dir_ + "/"), want);
  EXPECT_TRUE(Pool(dir_ + "/missing").empty());
}

using LoadTest = InDir;

TEST_F(LoadTest, ErrorKindsAndTexts) {
  struct Case {
    const char* name;
    const char* body;  // null: no file; "/": a folder; "<fifo>", "<zero>", "<sparse>": see below
    ErrorKind kind;
    std::string text;  // with %s for the path
  };
  const std::string decoder_text = jsonx::DecodeObject("{\"token\":").error().Text();
  const Case cases[] = {
      {"missing.json", nullptr, LoadNoConfig, "no config at %s"},
      {"folder.json", "/", LoadUnreadable, "config %s could not be read (is a directory)"},
      {"fifo.json", "<fifo>", LoadUnreadable, "config %s could not be read (not a regular file)"},
      {"zero.json", "<zero>", LoadUnreadable, "config %s could not be read (not a regular file)"},
      {"sparse.json", "<sparse>", LoadUnreadable,
       "config %s could not be read (over 1 MiB, too large for a config)"},
      {"truncated.json", "{\"token\":", LoadInvalidJSON,
       "config %s is not valid JSON (" + decoder_text + ")"},
      {"list.json", "[1]", LoadInvalidJSON,
       "config %s is not valid JSON (jsonx: the document is not a JSON object)"},
      {"notoken.json", "{}", LoadMissingToken, "config %s is missing \"token\""},
      {"numtoken.json", R"({"token":5})", LoadMissingToken, "config %s is missing \"token\""},
      {"emptytoken.json", R"({"token":""})", LoadMissingToken, "config %s is missing \"token\""},
      {"ftphost.json", R"({"token":"t","host":"ftp://localhost","mcp_url":"https://ok.example/mcp"})",
       LoadBadURL, "config %s has a host that is not a URL"},
      {"badmcp.json", R"({"token":"t","host":"","mcp_url":"not a url"})", LoadBadURL,
       "config %s has an mcp_url that is not a URL"},
      {"numhost.json", R"({"token":"t","host":7,"mcp_url":"not a url"})", LoadBadURL,
       "config %s has an mcp_url that is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.name;
    const std::string body = c.body ? c.body : "";
    if (body == "/") {
      fs::create_directory(path);
    } else if (body == "<fifo>") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no writer: an open that blocks never returns
    } else if (body == "<zero>") {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);  // endless bytes
    } else if (body == "<sparse>") {
      Put(c.name, "");
      fs::resize_file(path, std::uintmax_t{100} << 30);  // claims 100 GB, holds none
    } else if (c.body) {
      Put(c.name, c.body);
    }
    auto got = Load(path, "host-1");
    ASSERT_FALSE(got.ok());
    auto le = fault::As<LoadError>(got.error());
    ASSERT_TRUE(le);
    EXPECT_EQ(le->Kind, c.kind);
    EXPECT_EQ(le->Path, path);
    std::string want = c.text;
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(got.error().Text(), want);
  }
}

// HoldsToken says yes exactly where Load finds a token: a config it loads, or one it refuses only
// for a host that is no URL (the token is in the file all the same).
TEST_F(LoadTest, HoldsTokenWhereLoadFindsOne) {
  const auto padded = [](std::size_t size) {
    const std::string head = R"({"token":"t","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    bool holds;
  } cases[] = {
      {"a saved config", "{\n  \"token\": \"t\",\n  \"host\": \"https://h.example\"\n}\n", true},
      {"a token alone", R"({"token":"t"})", true},
      {"a host that is no URL", R"({"token":"t","host":"ftp://h"})", true},
      {"at the reader's cap", padded(fsx::kConfig.Max), true},
      {"past the reader's cap", padded(fsx::kConfig.Max + 1), false},
      {"no token", R"({"name":"x"})", false},
      {"a number token", R"({"token":5})", false},
      {"an empty token", R"({"token":""})", false},
      {"a token one level down", R"({"auth":{"token":"t"}})", false},
      {"a list", R"([{"token":"t"}])", false},
      {"data after the object", R"({"token":"t"} {})", false},
      {"not JSON", "token=t", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldsToken(c.text), c.holds) << c.name;
    auto got = Load(Put("c.json", c.text), "host-1");
    const auto le = got.ok() ? nullptr : fault::As<LoadError>(got.error());
    EXPECT_EQ(got.ok() || (le && le->Kind == LoadBadURL), c.holds) << c.name;
  }
}

TEST(LoadErrorTest, UnknownKindReadsAsMissingToken) {
  EXPECT_EQ(LoadError(static_cast<ErrorKind>(7), "/p").Text(), "config /p is missing \"token\"");
  EXPECT_EQ(LoadError(LoadUnreadable, "/p", "permission denied").Text(),
            "config /p could not be read (permission denied)");
}

TEST_F(LoadTest, LoadsAndKeepsTheDocument) {
  std::string path =
      Put("alice.json", R"({"token":"tok","zeta":1,"host":"https://x.example","mcp_url":"not a url",
    "courier":{"provider":"codex"},"endpoint":"not an object"})");
  bool tightened = true;
  auto cfg = Load(path, "host-1", &tightened);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_FALSE(tightened);
  EXPECT_EQ(cfg->Path, path);
  EXPECT_EQ(cfg->HostID, "host-1");
  EXPECT_EQ(cfg->Transport, "idle");
  EXPECT_FALSE(cfg->Realtime);
  EXPECT_EQ(cfg->Token(), "tok");
  EXPECT_EQ(cfg->File.Keys(),
            (std::vector<std::string>{"token", "zeta", "host", "mcp_url", "courier", "endpoint"}));
  ASSERT_TRUE(cfg->Block("courier"));
  EXPECT_EQ(cfg->Block("courier").String("provider"), "codex");
  EXPECT_FALSE(cfg->Block("endpoint"));
  EXPECT_FALSE(cfg->Block("absent"));
}

TEST_F(LoadTest, TightensAConfigOthersCanRead) {
  struct Case {
    mode_t before;
    bool tightened;
  };
  for (const Case& c :
       {Case{0644, true}, Case{0640, true}, Case{0604, true}, Case{0600, false}, Case{0400, false}}) {
    SCOPED_TRACE(c.before);
    std::string path = Put("alice.json", R"({"token":"t"})", c.before);
    bool tightened = !c.tightened;
    ASSERT_TRUE(Load(path, "", &tightened).ok());
    EXPECT_EQ(tightened, c.tightened);
    EXPECT_EQ(ModeOf(path), c.tightened ? 0600 : c.before);
    fs::remove(path);
  }
  // The token is in there even when the rest is broken.
  std::string path = Put("broken.json", R"({"token":"t",)", 0644);
  bool tightened = false;
  EXPECT_FALSE(Load(path, "", &tightened).ok());
  EXPECT_TRUE(tightened);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(TightenedMessage(path),
            path + " was readable by other users — tightened to 0600 (it holds this agent's token)");
}

TEST(ConfigTest, HostAndMCPURL) {
  const std::string def(DefaultOrigin);
  struct Case {
    const char* doc;
    std::string host;
    std::string mcp;
  };
  const Case cases[] = {
      {R"({"token":"t"})", def, def + "/mcp/messaging"},
      {R"({"token":"t","mcp_url":"HTTP://Old.Example:80/mcp/messaging?x=1"})", "http://old.example",
       "HTTP://Old.Example:80/mcp/messaging?x=1"},
      {R"({"token":"t","host":"https://New.Example:443/","mcp_url":"http://old.example/mcp"})",
       "https://new.example", "https://new.example/mcp/messaging"},
      {R"({"token":"t","host":"","mcp_url":"http://old.example:8080/mcp"})", "http://old.example:8080",
       "http://old.example:8080/mcp"},
      // A host that does not parse falls back to mcp_url for the origin, but still names the MCP URL.
      {R"({"token":"t","host":"nonsense","mcp_url":"http://old.example/mcp"})", "http://old.example",
       "http://old.example/mcp/messaging"},
      {R"({"token":"t","host":"nonsense"})", def, def + "/mcp/messaging"},
      {R"({"token":"t","host":5,"mcp_url":"http://[::1]:9/mcp"})", "http://[::1]:9", "http://[::1]:9/mcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Config cfg;
    cfg.File = jsonx::DecodeObject(c.doc).value();
    EXPECT_EQ(cfg.Host(), c.host);
    EXPECT_EQ(cfg.MCPURL(), c.mcp);
  }
}

TEST(ValidUsername, TheRule) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a-b", true},
      {"1_a", true},
      {"agent-007", true},
      {std::string(80, 'a'), true},
      {"ab", false},
      {"Abc", false},
      {std::string(81, 'a'), false},
      {"_ab", false},
      {"-ab", false},
      {"../x", false},
      {"a/b", false},
      {"CON", false},
      {"abc\n", false},
      {std::string("abc\0", 4), false},
      {"ab.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUsername(c.name), c.ok) << c.name;
}

TEST(URLTest, OriginAndUsable) {
  struct Case {
    const char* text;
    const char* origin;  // null: "is not a URL"
    bool usable;
  };
  const Case cases[] = {
      {"HTTPS://LocalHost:443/mcp/messaging", "https://localhost", true},
      {"http://[::1]:8000/", "http://[::1]:8000", true},
      {"http://[::FFFF:1]", "http://[::ffff:1]", true},
      {"http://[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]", true},
      {"https://user:secret@Host.Example:8443/p?q=1#f", "https://host.example:8443", true},
      {"http://h:443", "http://h:443", true},  // a default port only for its own scheme
      {"https://h:80", "https://h:80", true},
      {"HTTP://h:80", "http://h", true},
      {"http://h:/", "http://h", true},
      {"https://h/a b", "https://h", true},
      {"ftp://localhost:21", "ftp://localhost:21", false},
      {"git+ssh://h", "git+ssh://h", false},
      {"not a url", nullptr, false},
      {"", nullptr, false},
      {"localhost:8080", nullptr, false},
      {"http:/host", nullptr, false},
      {"http:///host", nullptr, false},
      {"https://", nullptr, false},
      {"http://:80", nullptr, false},
      {"https://h@", nullptr, false},
      {"file:///etc/passwd", nullptr, false},
      {"mailto:x@y", nullptr, false},
      {"1http://h", nullptr, false},
      {" https://x", nullptr, false},
      {"https://x ", nullptr, false},
      {"http://exa mple.com", nullptr, false},
      {"http://h:abc", nullptr, false},
      {"http://h:99999", nullptr, false},
      // A zone id holds only unreserved characters, so the origin reads back as itself.
      {"http://[fe80::1%25en-0.a_b~c]/", "http://[fe80::1%25en-0.a_b~c]", true},
      {"http://[fe80::1%eth0]/", "http://[fe80::1%25eth0]", true},
      {"http://user:pw@[fe80::1%25ser:pw@[0]:80/", nullptr, false},
      {"http://u:p@[fe80::1%25a@b]/", nullptr, false},
      {"http://[fe80::1%25a:b]/", nullptr, false},
      {"http://[fe80::1%25a\"b]/", nullptr, false},
      {"http://[fe80::1%25a%25b]/", nullptr, false},
      // libcurl decodes the host: a "%" left in it would be decoded again.
      {"http://ex%C3%A4mple.com/", "http://exämple.com", true},
      {"http://A%2Eb/", "http://a.b", true},
      {"http://a%2525b/", nullptr, false},
      {"HEHT://LTBBoTBBc1%25BB1/", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Origin(c.text);
    if (c.origin) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.origin);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Text(), strx::Quote(c.text) + " is not a URL");
    }
    EXPECT_EQ(UsableURL(c.text), c.usable);
    if (got.ok()) {
      EXPECT_EQ(Origin(*got).value_or("refused"), *got);
    }
  }
  EXPECT_EQ(Origin("a\tb").error().Text(), "\"a\\tb\" is not a URL");
}

using SaveTest = InDir;

TEST_F(SaveTest, DropsRuntimeKeysKeepsOrderAndLeavesTheCallersObject) {
  auto obj =
      jsonx::DecodeObject(
          R"({"transport":"ws","token":"t","path":"/x","courier":{"path":"kept","idle":true},"host_id":"h","agent":"A"})")
          .value();
  std::string path = dir_ + "/agents/alice.json";
  ASSERT_TRUE(Save(path, obj).ok());
  EXPECT_EQ(fsx::ReadFile(path, fsx::kConfig).value(),
            "{\n  \"token\": \"t\",\n  \"courier\": {\n    \"path\": \"kept\",\n    \"idle\": true\n  },\n"
            "  \"agent\": \"A\"\n}\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/agents"), 0700);
  EXPECT_EQ(obj.Keys(),
            (std::vector<std::string>{"transport", "token", "path", "courier", "host_id", "agent"}));

  // Loading it back and saving the persistable form writes the same bytes.
  auto cfg = Load(path, "h");
  ASSERT_TRUE(cfg.ok());
  cfg->File.Set("transport", "ws");
  auto kept = cfg->Persistable();
  EXPECT_FALSE(kept.Has("transport"));
  EXPECT_TRUE(cfg->File.Has("transport"));
  EXPECT_FALSE(kept.SameAs(cfg->File));
  kept.ObjectAt("courier").Set("idle", false);
  EXPECT_TRUE(cfg->Block("courier").Truthy("idle"));
}

TEST_F(SaveTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  std::string target = Put("target.json", "original");
  std::string link = dir_ + "/alice.json";
  fs::create_symlink(target, link);
  ASSERT_TRUE(Save(link, jsonx::DecodeObject(R"({"token":"t"})").value()).ok());
  EXPECT_EQ(fsx::ReadFile(target, fsx::kConfig).value(), "original");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(fsx::ReadFile(link, fsx::kConfig).value(), "{\n  \"token\": \"t\"\n}\n");
}

// Save writes only what Load takes back: a document whose text would pass Load's cap (a config
// nested deep, kept from a cloned repository, whose indented text is quadratic in its depth) is
// refused and the file is left as it was.
TEST_F(SaveTest, WritesNothingLoadWouldRefuse) {
  const std::string nested = std::string(9990, '[') + "1" + std::string(9990, ']');
  // The config with a "pad" text of n bytes, and how long its file is without the pad.
  auto padded = [](std::size_t n) {
    jsonx::Object o = jsonx::NewObject();
    o.Set("token", "t");
    o.Set("pad", std::string(n, 'x'));
    return o;
  };
  const std::size_t frame = jsonx::Encode(jsonx::Value(padded(0)), "  ")->size() + 1;
  struct Case {
    const char* name;
    jsonx::Object doc;
    bool saved;
  } cases[] = {
      {"exactly the cap", padded(fsx::kConfig.Max - frame), true},
      {"a byte over", padded(fsx::kConfig.Max - frame + 1), false},
      {"nested 9,990 deep", jsonx::DecodeObject("{\"token\":\"t\",\"deep\":" + nested + "}").value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("alice.json", "{\"token\":\"before\"}");
    Status st = Save(path, c.doc);
    if (c.saved) {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_TRUE(Load(path, "h").ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "write " + path + ": over 1 MiB, too large for a config");
    EXPECT_EQ(fsx::ReadFile(path, fsx::kConfig).value(), "{\"token\":\"before\"}");
    EXPECT_EQ(testkit::ListDir(dir_), std::vector<std::string>{"alice.json"});
  }
}

TEST_F(LoadTest, CourierMessage) {
  const std::string advice =
      "no agent config found; pass --agent <username> or --config <path> to a "
      ".brannox/agents/<username>.json";
  auto missing = Load(dir_ + "/none.json", "");
  EXPECT_EQ(CourierMessage(missing.error()), advice);
  EXPECT_EQ(CourierMessage(fault::Wrap(missing.error(), "start alice")), advice);
  fs::create_directory(dir_ + "/dir.json");
  auto unreadable = Load(dir_ + "/dir.json", "");
  EXPECT_EQ(CourierMessage(unreadable.error()), unreadable.error().Text());
  EXPECT_EQ(CourierMessage(fault::Plain("other")), "other");
}

}  // namespace
}  // namespace brannox::agentcfg
