#pragma once
// The checks of attachment links and the storage error that never shows one, for tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "fault/result.h"
#include "netx/client.h"

namespace brannox::mcpclient {

struct Link {
  netx::URL url;
  std::int64_t size = 0;
  std::string sha256;
};

// The platform's link answer checked in order; the first check that fails gives its message.
Result<Link> readLink(std::string_view answer, std::string_view base);

// A failed storage transfer as an error that carries nothing of the signed link: kind and known
// token from Classify, Op "GET", Target "storage", and as cause only a cancellation or deadline.
fault::Error storageFailure(const netx::Client& net, const Err& err);

// The platform base of REST calls: APIBase with one trailing "/" removed.
std::string restBase(std::string_view api_base);

// s escaped as one URL path segment.
std::string escapeSegment(std::string_view s);

}  // namespace brannox::mcpclient
