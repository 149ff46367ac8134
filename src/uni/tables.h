#pragma once
// The generated tables behind uni.h; every table is sorted by code point.

#include <cstddef>

#include "uni/uni.h"

namespace brannox::uni::detail {

struct CategoryRange {
  char32_t lo, hi;
  Category cat;
};
struct Mapping {
  char32_t from, to;
};
struct Span {
  char32_t lo, hi;
};

extern const char kVersion[];
extern const CategoryRange kCategories[];
extern const std::size_t kCategoriesLen;
extern const Mapping kLower[];
extern const std::size_t kLowerLen;
extern const Span kOtherLowercase[];
extern const std::size_t kOtherLowercaseLen;
extern const Span kOtherUppercase[];
extern const std::size_t kOtherUppercaseLen;

}  // namespace brannox::uni::detail
