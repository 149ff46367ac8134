/*
 * Builds Options on which a flow can run against temporary folders and a fake platform. The
 * constructor creates the folders, points the host at the platform and sets callbacks that record
 * into the Harness. Tests may change opts afterwards, since a flow refers to them and does not
 * copy them.
 */
#pragma once
// A project, a home folder and the fake platform, with the flow's options filled for them and
// its standard output captured one write at a time.

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authorize/authorize.h"
#include "authorize/internal.h"
#include "manual/manual.h"
#include "mcpclient/mcpclient.h"
#include "syncx/mutex.h"
#include "testing/fakeplatform.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::authorize::testfix {

// The callbacks in opts hold this, so a Harness has to stay where it was built; those of a copy
// would still record into the first one.
struct Harness {
  testkit::FakePlatform platform;
  testkit::TempDir tmp{"authorize_test"};
  // The path is resolved because the temporary folder may lie behind a link. tmp has to be
  // declared above, as members are initialised in that order.
  std::string project = std::filesystem::canonical(tmp.path()).string() + "/proj";
  std::string home = std::filesystem::canonical(tmp.path()).string() + "/home";
  Options opts;

  // Writes that succeed before every later one fails with EPIPE; -1 never fails.
  int writes_left = -1;
  std::vector<std::string> writes;
  std::vector<std::string> opened;

  Harness() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home);
    opts.Host = platform.Origin();
    opts.Project = project;
    // Only the path is set. The folder is not created, so a test can tell whether the flow made
    // it.
    opts.AgentsDir = project + "/.brannox/agents";
    opts.Label = "test-box";
    opts.HostID = "host-1";
    opts.Locator = machine::Locator{"linux", home, ""};
    opts.Net = *netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
    opts.MCP = mcpclient::New(opts.Net, session::Session("s-1", "client"));
    opts.Stdout = [this](std::string_view text) -> Status {
      // With writes_left at 2, two writes pass and the third fails; the count then stays at 0, so
      // later ones fail too. Failed text is not recorded.
      if (writes_left == 0) return fault::PathErr("write", "/dev/stdout", EPIPE);
      if (writes_left > 0) --writes_left;
      writes.emplace_back(text);
      return {};
    };
    opts.Bridge = [] { return Result<wiring::Command>(wiring::Command{"/opt/brannox/brannox", {"mcp"}}); };
    opts.Open = [this](const std::string& url) { opened.push_back(url); };
    // Every lookup fails, so results do not depend on the programs installed on the test machine.
    opts.LookPath = [](std::string_view name) -> Result<std::string> {
      return fault::Errorf("exec: \"{}\": executable file not found in $PATH", name);
    };
    platform.Handle(std::string(manual::kPlatformPath),
                    [](const testkit::HttpRequest&) { return testkit::HttpReply::Text(200, "# manual\n"); });
  }

  // Everything written, in order.
  std::string Out() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::string AgentFile(const std::string& name) const { return opts.AgentsDir + "/" + name + ".json"; }
};

}  // namespace brannox::authorize::testfix
