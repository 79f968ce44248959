#include "base/head_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace tavmo::base {
namespace {

// Reads r to its end n bytes at a time.
std::string drainInSteps(Reader& r, size_t n) {
  std::string out;
  std::string buf(n, '\0');
  for (;;) {
    auto k = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(k);
    if (!k || *k == 0) return out;
    out.append(buf.data(), *k);
  }
}

TEST(HeadThenRest, GivesTheHeadThenTheRestWhateverTheReadSize) {
  struct Case {
    std::string head, rest;
    size_t step;
  };
  for (const Case& c : std::vector<Case>{{"PK\x03\x04", "the rest of the zip", 1},
                                         {"PK\x03\x04", "the rest of the zip", 3},
                                         {"PK\x03\x04", "the rest of the zip", 4096},
                                         {"", "no head at all", 5},
                                         {"only a head", "", 2}}) {
    StringReader rest(c.rest);
    HeadThenRest r(c.head, rest);
    EXPECT_EQ(drainInSteps(r, c.step), c.head + c.rest) << "step " << c.step;
  }
}

TEST(HeadThenRest, KeepsAStreamItWasGivenToOwn) {
  std::weak_ptr<Reader> seen;
  std::unique_ptr<HeadThenRest> r;
  {
    auto rest = std::make_shared<StringReader>("-tail");
    seen = rest;
    r = std::make_unique<HeadThenRest>("head", std::move(rest));
  }
  ASSERT_FALSE(seen.expired());
  EXPECT_EQ(drainInSteps(*r, 3), "head-tail");
  r.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace tavmo::base
