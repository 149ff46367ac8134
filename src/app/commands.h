#pragma once
// The command table and the commands of the front end itself: version, help, __unbuilt.

#include <string_view>

#include "app/command.h"

namespace brannox::app {

// The built-in table, made afresh on each call.
table commandTable();

// The usage text of `help` and of an unknown command word.
std::string_view usageText();

int runVersion(context& c);
int runHelp(context& c);
// The words of the rows not built yet, sorted, one a line.
int runUnbuilt(context& c);

}  // namespace brannox::app
