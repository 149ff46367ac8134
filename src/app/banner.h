#pragma once
// The banner of `help` and the pool run.

#include <string>

#include "app/args.h"
#include "app/env.h"

namespace brannox::app {

struct Banner {
  bool show = false;
  bool colour = false;
  bool large = false;
};

}  // namespace brannox::app
