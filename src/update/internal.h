#pragma once
// Within update only: the readers of the release area's answers, reached by its tests and fuzzers.

#include <string>
#include <string_view>

#include "fault/result.h"
#include "update/update.h"

namespace brannox::update {

// The manifest as a fixed record: cli_version a text, binaries an object of {bytes, sha256}
// records; unknown members are ignored, a member of the wrong type fails. An empty version is
// not checked here.
[[nodiscard]] Result<Manifest> readManifest(std::string_view body);

// The entries of a checksum list: lines of exactly two white-space separated fields, hash then
// name (one leading "*" dropped); later entries win; a line over 65,536 bytes ends the reading.
Sums readSums(std::string_view body);

// https, or http to a loopback host: a release is never taken over a network in the clear.
[[nodiscard]] Status checkSecure(std::string_view url);

}  // namespace brannox::update
