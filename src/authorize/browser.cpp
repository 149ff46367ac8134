#include <string>
#include <vector>

#include "authorize/authorize.h"
#include "authorize/internal.h"
#include "netx/url.h"
#include "procenv/command.h"
#include "run/run.h"

namespace brannox::authorize {

bool openable(std::string_view url, bool allow_http) {
  // A leading "-" would reach the opener as an option of its own.
  if (url.empty() || url.front() == '-') return false;
  auto parsed = netx::ParseURL(url);
  if (!parsed.ok() || parsed->Host.empty()) return false;
  return parsed->Scheme == "https" || (allow_http && parsed->Scheme == "http");
}

void OpenBrowser(std::string_view system, const std::vector<std::string>& env, const std::string& url,
                 bool allow_http) {
  if (!openable(url, allow_http)) return;
  procenv::Cmd cmd;
  if (system == "darwin") {
    cmd.Program = "open";
    cmd.Args = {url};
  } else if (system == "windows") {
    cmd.Program = "rundll32";
    cmd.Args = {"url.dll,FileProtocolHandler", url};
  } else {
    cmd.Program = "xdg-open";
    cmd.Args = {url};
  }
  cmd.Env = env;
  // The opener is started away from this process (its own session, stdio on the null device),
  // so it is never our zombie and never gets the terminal's signals; only the start is waited for.
  auto [group, unused] = run::Group::New(ctx::Background());
  // Without a thread for it the browser stays closed; the link is shown either way.
  (void)group->Go("browser opener", [cmd](const ctx::Ctx&) -> Err {
    (void)cmd.StartDetached();
    return nullptr;
  });
  (void)group->Wait();
}

}  // namespace brannox::authorize
