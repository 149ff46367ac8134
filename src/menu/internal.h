#pragma once
// Within menu only: the answer readers and the log's line rules, reached by the tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "menu/menu.h"

namespace brannox::menu {

// The answer's leading number as ECMAScript reads it after skipping white space: an optional sign
// and a run of ASCII digits, truncated; 0 when there are no digits.
double leadingDigits(std::string_view answer);

// The row that the answer's leading number picks (1 is the first), or none.
std::optional<Row> pick(const std::vector<Row>& rows, std::string_view answer);

// The answer, trimmed and lower-cased, is "y" or "yes".
bool yes(std::string_view answer);

// Whether a recorded text counts as a warning.
bool isWarning(std::string_view text);

// "HH:MM:SS" of t in UTC.
std::string stamp(clock::Time t);

struct menuAccess {
  static std::size_t lines(Menu& m) {
    syncx::Lock l(m.mu_);
    return m.buffer_.size();
  }
  static std::string first(Menu& m) {
    syncx::Lock l(m.mu_);
    return m.buffer_.empty() ? "" : m.buffer_.front();
  }
};

}  // namespace brannox::menu
