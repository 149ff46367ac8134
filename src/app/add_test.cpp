#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"
#include "jsrt/jsrt.h"
#include "testing/fakeplatform.h"

namespace brannox::app {
namespace {

namespace fs = std::filesystem;
using testkit::FakePlatform;
using testkit::ToolReply;
using testkit::WriteFile;
using testsupport::ReadFile;

// A standard output that takes this many writes and fails every later one.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int ok) : left_(ok) {}
  Status Write(std::string_view) override {
    if (left_ == 0) return fault::PathErr("write", "/dev/stdout", EPIPE);
    --left_;
    return {};
  }

 private:
  int left_;
};

struct Command : testsupport::ProjectCommand {
  FakePlatform platform;

  Command() { platform.AddAgent("alpha"); }
  void Config(const std::string& rest) {
    WriteFile(project + "/.brannox/agents/alpha.json",
              "{\"host\": \"" + platform.Origin() + "\", \"token\": \"tok-alpha\"" + rest + "}\n");
  }
  std::string Saved() const { return ReadFile(project + "/.brannox/agents/alpha.json"); }
};

jsonx::Object answer(const std::string& json) {
  auto o = jsonx::DecodeObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : jsonx::NewObject();
}

TEST(RegisterEndpoint, BlockSavedRemovedOrRefused) {
  const std::string pf = "\"url\": \"https://hook.test/w\"";
  struct Case {
    const char* name;
    std::string rest;  // of the config, after token
    std::string url, port, bind;
    std::string reply;  // register_endpoint's structured answer
    int code;
    std::string line;   // standard error, after "brannox: "
    std::string saved;  // the config after; "" when unchanged
  } cases[] = {
      {"registered", "", "https://hook.test/w", "", "", R"({"secret": "sek", "endpoint": {)" + pf + "}}", 0,
       "alpha: registered https://hook.test/w — it now holds nothing between messages",
       "  \"endpoint\": {\n    \"url\": \"https://hook.test/w\",\n    \"secret\": \"sek\",\n    \"port\": "
       "8787,\n"
       "    \"bind\": \"127.0.0.1\"\n  }\n"},
      {"the platform's url wins", "", " https://mine.test ", "9000", "0.0.0.0",
       R"({"secret": "sek", "endpoint": {"url": "https://platform.test/x"}})", 0,
       "alpha: registered https://platform.test/x — it now holds nothing between messages",
       "  \"endpoint\": {\n    \"url\": \"https://platform.test/x\",\n    \"secret\": \"sek\",\n    "
       "\"port\": 9000,\n"
       "    \"bind\": \"0.0.0.0\"\n  }\n"},
      {"old port and bind kept, in place", R"(, "endpoint": {"port": "9100", "bind": "::1"}, "courier": {})",
       "https://hook.test/w", "", "", R"({"secret": "sek"})", 0,
       "alpha: registered https://hook.test/w — it now holds nothing between messages",
       "  \"endpoint\": {\n    \"url\": \"https://hook.test/w\",\n    \"secret\": \"sek\",\n    \"port\": "
       "9100,\n"
       "    \"bind\": \"::1\"\n  },\n  \"courier\": {}\n"},
      {"empty secret", "", "https://hook.test/w", "", "", R"({"secret": ""})", 1,
       "alpha: the platform accepted the endpoint but returned no secret — not saved", ""},
      {"false secret", "", "https://hook.test/w", "", "", R"({"secret": false})", 1,
       "alpha: the platform accepted the endpoint but returned no secret — not saved", ""},
      {"zero secret", "", "https://hook.test/w", "", "", R"({"secret": 0})", 1,
       "alpha: the platform accepted the endpoint but returned no secret — not saved", ""},
      {"no secret", "", "https://hook.test/w", "", "", "{}", 1,
       "alpha: the platform accepted the endpoint but returned no secret — not saved", ""},
      {"blank url removes", R"(, "endpoint": {"url": "x", "secret": "s"}, "z": 1)", "   ", "", "", "{}", 0,
       "alpha: endpoint removed — it will hold a connection again", "  \"z\": 1\n"},
      {"a bad stored port blocks a registration", R"(, "endpoint": {"port": "70000"})", "https://hook.test/w",
       "", "", R"({"secret": "sek"})", 1, "", ""},
      {"but not a removal", R"(, "endpoint": {"port": "70000"})", "", "", "", "{}", 0,
       "alpha: endpoint removed — it will hold a connection again", ""},
      {"a bad --port", "", "https://hook.test/w", "http", "", R"({"secret": "sek"})", 64,
       "alpha: --port must be a whole number from 0 to 65535", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.Config(c.rest);
    const std::string before = cmd.Saved();
    cmd.platform.QueueTool("register_endpoint", ToolReply::Ok(answer(c.reply)));
    cmd.args.Agent = "alpha";
    cmd.args.Flags.URL = c.url;
    cmd.args.Flags.URLGiven = true;
    cmd.args.Flags.Port = c.port;
    cmd.args.Flags.Bind = c.bind;
    EXPECT_EQ(cmd.Run(runRegisterEndpoint), c.code);
    std::string err = cmd.err->Text();
    if (c.line.empty()) {
      EXPECT_NE(
          err.find("endpoint.port in " + cmd.project + "/.brannox/agents/alpha.json must be a whole number"),
          std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "brannox: " + c.line + "\n");
    }
    if (c.saved.empty() && c.code != 0) {
      EXPECT_EQ(cmd.Saved(), before);
    } else if (c.code == 0) {
      std::string head = "{\n  \"host\": \"" + cmd.platform.Origin() + "\",\n  \"token\": \"tok-alpha\"";
      EXPECT_EQ(cmd.Saved(), head + (c.saved.empty() ? "\n}\n" : ",\n" + c.saved + "}\n"));
    }
    // The platform is asked only when the command can go on, always with the trimmed URL.
    auto calls = cmd.platform.Calls("register_endpoint");
    bool asked = c.code != 64 && !(c.code == 1 && c.line.empty());
    ASSERT_EQ(calls.size(), asked ? 1u : 0u);
    if (asked) {
      EXPECT_EQ(calls[0].arguments.String("url"), std::string(jsrt::Trim(c.url)));
    }
    EXPECT_EQ(cmd.out->Text(), "");
  }
}

TEST(RegisterEndpoint, NoAgentOrAnUnknownOneOrAFailedCall) {
  Command none;
  EXPECT_EQ(none.Run(runRegisterEndpoint), 1);
  EXPECT_EQ(none.err->Text(), "brannox: pass --agent <username>\n");

  Command unknown;
  unknown.args.Agent = "ghost";
  unknown.args.Flags.URLGiven = true;
  EXPECT_EQ(unknown.Run(runRegisterEndpoint), 1);
  EXPECT_EQ(unknown.err->Text(), "brannox: no agent named ghost in this project — run `brannox add` first\n");
  EXPECT_TRUE(none.platform.Calls().empty());

  Command refused;
  refused.Config("");
  refused.args.Agent = "alpha";
  refused.args.Flags.URL = "https://hook.test";
  refused.args.Flags.URLGiven = true;
  refused.platform.QueueTool("register_endpoint", ToolReply::Refusal({"that URL is not reachable"}));
  EXPECT_EQ(refused.Run(runRegisterEndpoint), 1);
  EXPECT_EQ(refused.err->Text(), "brannox: alpha: that URL is not reachable\n");
}

// Usage errors found before any file or network use: nothing is stored, shown or removed.
TEST(RegisterEndpoint, RefusesSecretsControlsABadBindAndAMissingURL) {
  const std::string how =
      "brannox: register-endpoint needs --url: --url <https://...> registers a webhook endpoint for alpha, "
      "--url \"\" "
      "removes it\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;  // after "register-endpoint --agent alpha"
    std::string line;                // standard error
  } cases[] = {
      {"a password",
       {"--url", "https://u:secret@hook.test/w"},
       "brannox: --url must be an http:// or https:// URL without user information, got "
       "\"https://u:xxxxx@hook.test/w\"\n"},
      {"a user name",
       {"--url", "https://u@hook.test/w"},
       "brannox: --url must be an http:// or https:// URL without user information, got "
       "\"https://u@hook.test/w\"\n"},
      {"a line feed",
       {"--url", "https://hook.test/w\nx"},
       "brannox: --url must be an http:// or https:// URL without user information, got "
       "\"https://hook.test/w\uFFFDx\"\n"},
      {"a tab",
       {"--url", "https://hook.test/\tw"},
       "brannox: --url must be an http:// or https:// URL without user information, got "
       "\"https://hook.test/\tw\"\n"},
      {"a bind that is a name",
       {"--url", "https://hook.test/w", "--bind", "localhost"},
       "brannox: --bind must be an IP address such as 127.0.0.1 or ::1, got \"localhost\"\n"},
      {"a bind with more after the address",
       {"--url", "https://hook.test/w", "--bind", "127.0.0.1:80"},
       "brannox: --bind must be an IP address such as 127.0.0.1 or ::1, got \"127.0.0.1:80\"\n"},
      {"no --url", {}, how},
      {"a misspelt --url", {"--ulr", "https://hook.test/w"}, how},
      {"--url with nothing after it", {"--url"}, how},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.Config(R"(, "endpoint": {"url": "https://old.test", "secret": "s"})");
    const std::string before = cmd.Saved();
    std::vector<std::string> words = {"register-endpoint", "--agent", "alpha"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    cmd.args = ParseArgs(words);
    EXPECT_EQ(cmd.Run(runRegisterEndpoint), 64);
    EXPECT_EQ(cmd.err->Text(), c.line);
    EXPECT_EQ(cmd.Saved(), before);
    EXPECT_TRUE(cmd.platform.Calls().empty());
  }

  // An explicit empty --url removes; an IPv6 bind is an address.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"--url", ""}, {"--url", "https://hook.test/w", "--bind", "::1"}}) {
    Command cmd;
    cmd.Config("");
    cmd.platform.QueueTool("register_endpoint", ToolReply::Ok(answer(R"({"secret": "sek"})")));
    std::vector<std::string> all = {"register-endpoint", "--agent", "alpha"};
    all.insert(all.end(), words.begin(), words.end());
    cmd.args = ParseArgs(all);
    EXPECT_EQ(cmd.Run(runRegisterEndpoint), 0) << cmd.err->Text();
    EXPECT_EQ(cmd.platform.Calls("register_endpoint").size(), 1u);
  }
}

TEST(Add, CodesOfTheFlow) {
  // Saved, and standard output failing after the approval: 1 with the line.
  Command gone;
  gone.env.Stdout = std::make_shared<FailingWriter>(8);
  gone.args.Flags.Host = gone.platform.Origin();
  gone.platform.QueueDeviceToken(
      gone.platform.DeviceGrants({testkit::FakeAgent{"beta", "", "mystery", "owner", true}}));
  EXPECT_EQ(gone.Run(runAdd), 1);
  EXPECT_TRUE(fs::exists(gone.project + "/.brannox/agents/beta.json"));
  EXPECT_EQ(gone.err->Text(), "brannox: could not write to stdout (broken pipe)\n");

  Command denied;
  denied.args.Flags.Host = denied.platform.Origin();
  denied.platform.QueueDeviceToken(FakePlatform::DeviceTokenError(403, "access_denied"));
  EXPECT_EQ(denied.Run(runAdd), 1);
  EXPECT_EQ(denied.err->Text(), "");

  Command bad_host;
  bad_host.args.Flags.Host = "ftp://x.test";
  EXPECT_EQ(bad_host.Run(runAdd), 64);
  Command bad_dir;
  bad_dir.args.Flags.Dir = "nowhere";
  EXPECT_EQ(bad_dir.Run(runAdd), 64);
  Command bad_proxy;
  WriteFile(bad_proxy.env.Locator.ConfigFile(), R"({"proxy": "gopher://p.test"})");
  EXPECT_EQ(bad_proxy.Run(runAdd), 1);
}

}  // namespace
}  // namespace brannox::app
