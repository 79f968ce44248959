// Tests only: a manifest that passes every check with a fragment merged in,
// and a table runner over such fragments.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "content/appmanifest/manifest.h"

// JSON is a template parameter here (nlohmann::json unless named), so this
// header only declares the library and the tests using it include it.
namespace tavmo::appmanifest::test {

template <class J = nlohmann::json>
std::string ManifestWith(const J& patch) {
  J m = {{"manifest_version", 1}, {"name", "tidy"}, {"version", "1.0.0"}, {"label", {{"en", "Tidy"}}}};
  m.merge_patch(patch);
  return m.dump();
}

// A fragment of a manifest and the message it fails with (empty: it passes).
template <class J = nlohmann::json>
struct RowOf {
  J patch;
  std::string err;
};
using Row = RowOf<>;

template <class J = nlohmann::json>
void RunRows(const std::vector<RowOf<J>>& rows) {
  for (const RowOf<J>& r : rows) {
    auto m = ParseManifest(ManifestWith(r.patch));
    if (r.err.empty()) {
      EXPECT_TRUE(m.has_value()) << r.patch.dump() << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.has_value()) << r.patch.dump();
    EXPECT_EQ(m.error().message(), r.err) << r.patch.dump();
  }
}

}  // namespace tavmo::appmanifest::test
