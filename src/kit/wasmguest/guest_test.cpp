#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "kit/wasmguest/guest.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasmguest {
namespace {

std::unique_ptr<wasm::Instance> talker() {
  std::ifstream in(TAVMO_WASMGUEST_TALKER, std::ios::binary);
  auto mod = wasm::Interpret(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(mod) << mod.error().message();
  if (!mod) return nullptr;
  auto inst = (*mod)->Instantiate();
  return inst ? std::move(*inst) : nullptr;
}

TEST(Guest, PutCallAndReadTalkToTheInstance) {
  auto inst = talker();
  ASSERT_TRUE(inst);
  Guest g{base::Background(), inst.get(), std::nullopt};
  uint64_t at = g.Put("alloc", "hello");
  EXPECT_EQ(at, 1024u);
  EXPECT_EQ(g.Read(at, 5), "hello");
  EXPECT_EQ(g.Call("answer", {40, 2}), 42u);
  EXPECT_FALSE(g.Err);
}

// Each sequence fails at its first step; the failure sticks, and the steps
// after it do nothing (a valid call answers 0, a valid read nothing).
TEST(Guest, TheFirstFailureSticks) {
  struct Case {
    const char* what;
    std::function<void(Guest&)> fail;
    std::string want;
  } cases[] = {
      {"a missing export", [](Guest& g) { g.Call("nope", {}); }, "the engine has no nope"},
      {"a missing allocator", [](Guest& g) { g.Put("nope", "x"); }, "the engine has no nope"},
      {"bytes past the end", [](Guest& g) { EXPECT_EQ(g.Put("alloc", std::string(2000, 'x')), 65000u); },
       "the engine's memory is too small"},
      {"a read past the end", [](Guest& g) { EXPECT_EQ(g.Read(65530, 7), ""); },
       "the engine answered outside its memory"},
      {"a read wrapping past 2^32", [](Guest& g) { EXPECT_EQ(g.Read(0xFFFFFFFFull, 2), ""); },
       "the engine answered outside its memory"},
      {"a trap", [](Guest& g) { g.Call("trap", {}); }, "wasm: trap: unreachable"},
  };
  for (const auto& c : cases) {
    auto inst = talker();
    ASSERT_TRUE(inst);
    Guest g{base::Background(), inst.get(), std::nullopt};
    c.fail(g);
    ASSERT_TRUE(g.Err) << c.what;
    std::string first = g.Err->message();
    EXPECT_EQ(first.rfind(c.want, 0), 0u) << c.what << ": " << first;
    EXPECT_EQ(g.Call("answer", {1, 2}), 0u) << c.what;
    EXPECT_EQ(g.Read(1024, 4), "") << c.what;
    g.Put("alloc", "abc");
    EXPECT_EQ(g.Err->message(), first) << c.what;
  }
  // The sentinels say which failure it was.
  auto inst = talker();
  Guest g{base::Background(), inst.get(), std::nullopt};
  g.Read(70000, 1);
  EXPECT_TRUE(base::Is(*g.Err, kErrOutsideMemory));
}

}  // namespace
}  // namespace tavmo::wasmguest
