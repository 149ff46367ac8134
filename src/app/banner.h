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

// Whether and how to show the banner: only on a console, coloured unless --no-color or the
// machine setting says otherwise.
Banner bannerFor(const Env& env, const Args& args);

// The banner's text: the large form is the logo beside the wordmark, the small form one line.
std::string renderBanner(bool colour, bool large);

}  // namespace brannox::app
