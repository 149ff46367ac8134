// The program's local tools: send_media_message, then save_attachment (the order their
// definitions end a tools/list answer).

#include "bridge/local.h"

#include "mediatool/mediatool.h"
#include "savetool/savetool.h"

namespace brannox::bridge {

namespace {

// The folders both tools may use: the project folder, then the system's temp folders.
std::vector<std::string> mediaRoots(const LocalCall& call) {
  return mediatool::DefaultRoots(call.ProjectFolder, call.Locator.GOOS, call.Locator.Home);
}

}  // namespace

std::vector<LocalTool> DefaultLocalTools() {
  LocalTool media;
  media.IsCall = [](const jsonx::Object& request) { return mediatool::IsCall(request); };
  media.Answer = [](const ctx::Ctx& c, const LocalCall& call) {
    return mediatool::Answer(c, mediatool::ClientUploader(*call.Client), call.Identity, call.Request,
                             mediaRoots(call));
  };
  media.AddTo = [](jsonx::Object& answer) { mediatool::AddTo(answer); };

  LocalTool save;
  save.IsCall = [](const jsonx::Object& request) { return savetool::IsCall(request); };
  save.Answer = [](const ctx::Ctx& c, const LocalCall& call) {
    return savetool::Answer(c, savetool::ClientPlatform(*call.Client), call.Identity, call.Request,
                            call.ProjectFolder, mediaRoots(call));
  };
  save.AddTo = [](jsonx::Object& answer) { savetool::AddTo(answer); };
  return {media, save};
}

}  // namespace brannox::bridge
