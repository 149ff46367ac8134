#pragma once
// What an attachment download learnt, and the writer it streams into.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fault/result.h"

namespace brannox::mcpclient {

// Takes each piece of the file in order; an error ends the download.
using Writer = std::function<Status(std::string_view bytes)>;

struct Download {
  int Status = 0;            // of the platform's link request; 0 when no answer came
  std::string Body;          // the platform's answer when its status was neither 200 nor a redirect
  int StorageStatus = 0;     // of the storage download; 0 when no storage answer came
  std::int64_t Written = 0;  // bytes given to the writer
  bool TooLarge = false;     // storage sent more than the limit (Written is then limit + 1)
  std::int64_t Size = 0;     // the size the platform announced
  std::string SHA256;        // the digest the platform announced, 64 lower-case hex digits
};

}  // namespace brannox::mcpclient
