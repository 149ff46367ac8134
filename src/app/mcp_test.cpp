// `mcp` through its command function: the project folder, the bridge over the context's own
// streams, and its exit codes.

#include "app/mcp.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/internal.h"
#include "app/test_support.h"

namespace brannox::app {
namespace {

using testsupport::BufferWriter;
using testsupport::Journal;
using testsupport::TempDir;

// Hands out the text in pieces of at most n bytes and then reports the end of input at each
// further read, which is what lets the bridge, and so runMCP, return.
class text_input : public Reader {
 public:
  explicit text_input(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (text_.empty()) return fault::EndOfInput();
    std::size_t k = std::min(n, text_.size());
    text_.copy(buf, k);
    text_.erase(0, k);
    return k;
  }

 private:
  std::string text_;
};

// Run builds a new context for each call over two temporary folders, so neither the user's home
// nor the real working folder plays a part. Output collects in out and err for the test to
// compare.
class McpCommand : public ::testing::Test {
 protected:
  int Run(const std::string& input, Flags flags = {}) {
    Env e;
    e.Stdin = std::make_shared<text_input>(input);
    e.Stdout = out;
    e.Stderr = err;
    e.Cwd = project.path();
    e.Locator = machine::Locator{"linux", home.path(), ""};
    e.PID = ::getpid();
    Args a;
    a.Command = "mcp";
    a.Flags = std::move(flags);
    context c(std::move(e), a, session::Session("sess-1", "bridge"), {}, false);
    c.hostID = "host-1";
    return runMCP(c);
  }

  TempDir project;
  TempDir home;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<BufferWriter> out = std::make_shared<BufferWriter>(journal, 'o');
  std::shared_ptr<BufferWriter> err = std::make_shared<BufferWriter>(journal, 'e');
};

// The relative name is resolved against the working folder, which is why the message shows the
// full path. The input is empty because the run ends before the bridge reads it.
TEST_F(McpCommand, ADirThatIsNoFolderIsAUsageError) {
  Flags f;
  f.Dir = "missing";
  EXPECT_EQ(Run("", f), 64);
  EXPECT_EQ(err->Text(), "brannox: --dir " + project.Join("missing") + " is not a directory\n");
}

TEST_F(McpCommand, ServesTheToolOnTheContextsStreams) {
  // No agents: the bridge refuses each request and says why once, then ends with its input.
  EXPECT_EQ(Run(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                "\n"),
            0);
  // The same reason is expected twice: once on standard error for the person, and in the JSON-RPC
  // error for the tool. The exit code is still 0.
  const std::string why =
      "no agent in this project's pool (" + project.Join(".brannox/agents") + ") — run: brannox add";
  EXPECT_EQ(err->Text(), "brannox: mcp: " + why + "\n");
  EXPECT_EQ(out->Text(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"brannox mcp: )" + why + "\"}}\n");
}

// The working folder has no agents, so the names a and b can only come from the folder given with
// --dir. They are the file names without .json.
TEST_F(McpCommand, TheDirFlagNamesTheProject) {
  TempDir other;
  testkit::WriteFile(other.Join(".brannox/agents/a.json"), "{\"token\": \"tok-a\"}\n");
  testkit::WriteFile(other.Join(".brannox/agents/b.json"), "{\"token\": \"tok-b\"}\n");
  Flags f;
  f.Dir = other.path();
  EXPECT_EQ(Run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                "\n",
                f),
            0);
  // With two agents to choose from, the tool list has to offer both names.
  EXPECT_NE(out->Text().find(R"("enum":["a","b"])"), std::string::npos) << out->Text();
  EXPECT_EQ(err->Text(), "");
}

}  // namespace
}  // namespace brannox::app
