#pragma once
// JSON shorthands for tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "jsonx/jsonx.h"

namespace brannox::testkit {

// The object json decodes to; an empty one, and a failed expectation, when it is none.
inline jsonx::Object ObjectOf(std::string_view json) {
  auto o = jsonx::DecodeObject(json);
  EXPECT_TRUE(o.ok()) << json;
  return o.ok() ? *o : jsonx::NewObject();
}

inline std::string Compact(const jsonx::Value& v) {
  return jsonx::Encode(v, "").value_or("<unencodable>");
}

}  // namespace brannox::testkit
