/*
 * Table tests for how the webhook receiver's port and bind address are chosen: flag first, then
 * the endpoint block, then the default. Each row gives the flag as text and the block as JSON,
 * which endpointOf decodes before the function under test is called. Port rows also pin the exact
 * error text, while bind rows have no error to expect. Nothing here opens a socket or reads a
 * file.
 */
#include "pool/endpoint.h"

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"

namespace brannox::pool {
namespace {

const char kPath[] = "/p/.brannox/agents/alice.json";

// Empty text stands for a config with no endpoint block and gives a default Object. Bad JSON in a
// row fails the test through EXPECT, since ASSERT cannot be used in a function that returns a
// value.
jsonx::Object endpointOf(const std::string& json) {
  if (json.empty()) return {};
  auto o = jsonx::DecodeObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : jsonx::Object();
}

TEST(EndpointPort, FlagThenEndpointThenDefault) {
  const std::string flag_error = "--port must be a whole number from 0 to 65535";
  // The caller passes the refused value in its JSON form, so a text keeps its quotes.
  auto endpoint_error = [](const std::string& shown) {
    return std::string("endpoint.port in ") + kPath + " must be a whole number from 0 to 65535, not " + shown;
  };
  struct Case {
    const char* name;
    std::string flag;
    std::string endpoint;  // "" for none
    // Zero is a valid port, so the mark for an error has to be negative. The hex rows work out as
    // 0x1F90 = 4096 + 3840 + 144 = 8080 and 0x2328 = 8192 + 768 + 32 + 8 = 9000.
    int want;              // -1: an error
    std::string error;
  } cases[] = {
      {"flag", "8080", "", 8080, ""},
      {"flag with blanks", "  8080\t", "", 8080, ""},
      {"flag in hex", "0x1F90", "", 8080, ""},
      {"flag with exponent", "8.08e3", "", 8080, ""},
      {"flag zero: any free port", "0", "", 0, ""},
      {"flag wins over the endpoint", "8080", R"({"port":9000})", 8080, ""},
      {"flag below range", "-1", "", -1, flag_error},
      {"flag above range", "65536", "", -1, flag_error},
      {"flag with a fraction", "80.5", "", -1, flag_error},
      {"flag not a number", "abc", "", -1, flag_error},
      {"flag of blanks only", "   ", "", -1, flag_error},
      {"flag is not looked past when bad", "abc", R"({"port":9000})", -1, flag_error},
      {"endpoint number", "", R"({"port":9000})", 9000, ""},
      {"endpoint number written 9.0e3", "", R"({"port":9.0e3})", 9000, ""},
      {"endpoint text", "", R"({"port":"9000"})", 9000, ""},
      {"endpoint hex text", "", R"({"port":" 0x2328 "})", 9000, ""},
      {"endpoint fraction", "", R"({"port":9000.5})", -1, endpoint_error("9000.5")},
      {"endpoint flag", "", R"({"port":true})", -1, endpoint_error("true")},
      {"endpoint empty text", "", R"({"port":""})", -1, endpoint_error("\"\"")},
      {"endpoint list", "", R"({"port":[9000]})", -1, endpoint_error("[9000]")},
      {"endpoint object", "", R"({"port":{"n":1}})", -1, endpoint_error("{\"n\":1}")},
      {"endpoint above range", "", R"({"port":70000})", -1, endpoint_error("70000")},
      {"endpoint null", "", R"({"port":null})", kDefaultEndpointPort, ""},
      {"endpoint without port", "", R"({"secret":"s"})", kDefaultEndpointPort, ""},
      {"no endpoint", "", "", kDefaultEndpointPort, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = EndpointPort(c.flag, endpointOf(c.endpoint), kPath);
    if (c.want < 0) {
      // ASSERT leaves the test here, so error() is not read from a result that holds a port.
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().Text(), c.error);
    } else {
      ASSERT_TRUE(port.ok()) << port.error().Text();
      EXPECT_EQ(*port, c.want);
    }
  }
}

TEST(EndpointBind, FlagThenEndpointThenLoopback) {
  struct Case {
    const char* name;
    std::string flag;
    std::string endpoint;
    // An empty want is a real answer, distinct from the loopback default that a null or absent
    // bind gives.
    std::string want;
  } cases[] = {
      {"flag", "0.0.0.0", "", "0.0.0.0"},
      {"flag wins", "::1", R"({"bind":"10.0.0.2"})", "::1"},
      {"endpoint", "", R"({"bind":"10.0.0.2"})", "10.0.0.2"},
      {"endpoint empty binds every interface", "", R"({"bind":""})", ""},
      {"endpoint number as text", "", R"({"bind":12})", "12"},
      {"endpoint null", "", R"({"bind":null})", "127.0.0.1"},
      {"endpoint without bind", "", R"({"port":1})", "127.0.0.1"},
      {"no endpoint", "", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointBind(c.flag, endpointOf(c.endpoint)), c.want);
  }
}

}  // namespace
}  // namespace brannox::pool
