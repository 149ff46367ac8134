#pragma once
// The error of a file beyond its reader's cap, for readers and for the writers that keep to it.

#include <string>

#include "fault/fault.h"
#include "fsx/fsx.h"

namespace brannox::fsx {

// "<op> <path>: over 1 MiB, too large for a config". A reader meets it as "read"; a writer gives
// it as "write" for a text its reader would refuse, so nothing is written that cannot be read back.
class TooLargeError : public fault::PathError {
 public:
  TooLargeError(std::string op, std::string path, const Limit& limit);
  Limit Cap;
};
Err TooLarge(std::string op, std::string path, const Limit& limit);

}  // namespace brannox::fsx
