#include "term/shell.h"

#include "jsrt/jsrt.h"

namespace brannox::term {

Result<std::string> ParseBackend(std::string_view text) {
  std::string kind = jsrt::LowerCase(text);
  if (kind == "tmux" || kind == "native") return kind;
  return fault::New(fault::KindInvalid, "backend", std::string(text), "--backend must be tmux or native");
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\'');
  return out;
}

std::string ShellCommand(std::string_view line) {
  return "sh -c " + ShellQuote(line);
}

std::vector<std::string> NativeArgv(std::string_view goos, std::string_view line) {
  if (goos == "windows") return {"cmd.exe", "/c", std::string(line)};
  return {"sh", "-c", std::string(line)};
}

void Detach(procenv::Cmd& cmd) {
  // A group of its own keeps the console's Ctrl-C and hang-up away; a stream shared with the
  // console would tie the child to it again.
  cmd.OwnGroup = true;
  for (procenv::Stdio* s : {&cmd.Stdin, &cmd.Stdout, &cmd.Stderr}) {
    if (s->kind() == procenv::Stdio::Kind::Inherit) *s = procenv::Stdio::Null();
  }
}

}  // namespace brannox::term
