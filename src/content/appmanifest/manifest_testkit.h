// Tests only: a manifest that passes every check with a fragment merged in,
// and a table runner over such fragments.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appmanifest/manifest.h"

namespace tavmo::appmanifest::test {

inline std::string ManifestWith(const nlohmann::json& patch) {
  nlohmann::json m = {{"manifest_version", 1}, {"name", "tidy"}, {"version", "1.0.0"}, {"label", {{"en", "Tidy"}}}};
  m.merge_patch(patch);
  return m.dump();
}

// A fragment of a manifest and the message it fails with (empty: it passes).
struct Row {
  nlohmann::json patch;
  std::string err;
};

inline void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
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
