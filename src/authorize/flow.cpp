#include "authorize/authorize.h"
#include "authorize/internal.h"

namespace brannox::authorize {

Result<std::vector<std::string>> RunAll(const ctx::Ctx&, const Options&) {
  return fault::Plain("device-code authorization is not built yet");
}

}  // namespace brannox::authorize
