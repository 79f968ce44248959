// JSON text held as it came: driver configurations, meta documents and the
// like, stored and answered unchanged.
#pragma once

#include <string>
#include <utility>

namespace tavmo::model {

struct RawJSON {
  std::string text;

  RawJSON() = default;
  RawJSON(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
  RawJSON(const char* t) : text(t) {}             // NOLINT: implicit on purpose

  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

}  // namespace tavmo::model
