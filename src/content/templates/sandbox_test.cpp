#include "content/templates/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/wasm/builtin.h"

extern "C" const wasm_builtin_module wasm_builtin_tlimits;

namespace tavmo::templates {
namespace {

using namespace std::chrono_literals;

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

WasmSandbox::Loader interpreted(const char* path) {
  return [path]() -> base::Result<std::shared_ptr<const wasm::Module>> {
    auto m = wasm::Interpret(fileBytes(path));
    if (!m) return base::Fail(m.error());
    return *m;
  };
}

WasmSandbox::Loader translated() {
  return []() -> base::Result<std::shared_ptr<const wasm::Module>> { return wasm::Builtin(wasm_builtin_tlimits); };
}

// Answers "answer-" and the second argument's "n", and notes what it got.
class EchoHost final : public tmpl::Host {
 public:
  std::string op;
  std::vector<tmpl::Value> args;
  std::optional<std::string> Call(const std::string& o, const std::vector<tmpl::Value>& a, std::string*) override {
    op = o;
    args = a;
    if (a.size() >= 2 && a[1].kind() == tmpl::Value::Kind::Object) {
      auto it = a[1].AsObject().find("n");
      if (it != a[1].AsObject().end()) return "answer-" + tmpl::Text(it->second);
    }
    return "answer";
  }
};

SandboxRequest request(std::string src, tmpl::Host* host = nullptr) {
  SandboxRequest r;
  r.Name = "page.pin";
  r.Src = std::move(src);
  r.Data = tmpl::Value(tmpl::Object{{"item", tmpl::Value(tmpl::Object{{"name", tmpl::Value("a.txt")}})}});
  r.Host = host;
  return r;
}

struct Backend {
  const char* name;
  WasmSandbox::Loader (*loader)();
};

class SandboxLimits : public ::testing::TestWithParam<Backend> {};

WasmSandbox::Loader interpretedLimits() { return interpreted(TAVMO_TEMPLATES_LIMITS); }

INSTANTIATE_TEST_SUITE_P(Backends, SandboxLimits,
                         ::testing::Values(Backend{"interpreter", interpretedLimits}, Backend{"wasm2c", translated}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each way a guest can answer, and what the sandbox makes of it.
TEST_P(SandboxLimits, GuestAnswers) {
  WasmSandbox sb(GetParam().loader());
  EchoHost host;
  struct Case {
    const char* src;
    const base::Sentinel* sentinel;  // null: success
    std::string text;                // the output, or a part of the error
  } cases[] = {
      {"#f", &kErrTemplate, "boom"},
      {"#r", &kErrTemplate, "boom"},
      {"#m", &kErrStopped, "(wasm: trap"},
      {"#x", &kErrStopped, "the engine exited"},
      {"#b", &kErrSandboxTooLarge, "larger than the sandbox accepts"},
      {"#o", nullptr, ""},
      {"#z", nullptr, ""},
      {"#w", nullptr, std::string(1, '\x08')},
      {"#h", nullptr, std::string(1, '\0') + R"({"ok":"answer-2.5"})"},
      {"#H", nullptr, R"({"err":"the request is too long"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto got = sb.RenderIn(base::Background(), request(c.src, &host));
    if (std::string_view(c.src) == "#o") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "template sandbox: the engine answered outside its memory");
      continue;
    }
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << got.error().message();
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
  }
  // The host got the object argument as strings.
  EXPECT_EQ(host.op, "t");
  ASSERT_EQ(host.args.size(), 2u);
  EXPECT_TRUE(host.args[1].AsObject().at("n").IsStr());
  // A trap takes nothing into the next render.
  auto after = sb.RenderIn(base::Background(), request("#e"));
  ASSERT_TRUE(after) << after.error().message();
}

TEST_P(SandboxLimits, TheRequestTheGuestReads) {
  WasmSandbox sb(GetParam().loader());
  SandboxRequest r = request("{{ item.name }} #e");
  r.Text = true;
  r.Strict = true;
  r.Safe = {"item.html"};
  auto got = sb.RenderIn(base::Background(), r);
  ASSERT_TRUE(got) << got.error().message();
  auto j = nlohmann::json::parse(*got);
  EXPECT_EQ(j["mode"], "text");
  EXPECT_EQ(j["strict"], true);
  EXPECT_EQ(j["name"], "page.pin");
  EXPECT_EQ(j["max_out"], 1048576);
  EXPECT_EQ(j["data"]["item"]["name"], "a.txt");
  EXPECT_EQ(j["safe"], nlohmann::json::array({"item.html"}));
  EXPECT_FALSE(j.contains("layout"));
  EXPECT_FALSE(j.contains("layout_name"));
  EXPECT_FALSE(j.contains("partials"));
}

TEST_P(SandboxLimits, DeadlinesStopALoopingGuest) {
  WasmSandbox sb(GetParam().loader());
  for (auto limit : {300ms, 0ms}) {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = limit > 0ms ? sb.Render(base::Background(), request("#l"), limit)
                                                : sb.RenderIn(base::Background(), request("#l"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrTooSlow)) << got.error().message();
    EXPECT_NE(got.error().message().find("the template took longer than a render may ("), std::string::npos);
    // Without a deadline of its own the render gets a second.
    auto expected = limit > 0ms ? std::chrono::milliseconds(limit) : std::chrono::milliseconds(1000);
    // It ran at least its limit, and the limit (not the guest, which loops
    // for ever) ended it: a loaded machine may take a while to notice.
    EXPECT_GE(took, expected - 20ms);
    EXPECT_LT(took, expected + 30s);
  }
}

TEST_P(SandboxLimits, SizesAreCheckedBeforeTheEngineIsPrepared) {
  std::atomic<int> loads{0};
  auto load = GetParam().loader();
  WasmSandbox sb([&]() {
    ++loads;
    return load();
  });
  auto big = sb.RenderIn(base::Background(), request(std::string(131073, 'x')));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), kErrSandboxTooLarge));
  SandboxRequest layout = request("#e");
  layout.Layout = std::string(131073, 'x');
  EXPECT_FALSE(sb.RenderIn(base::Background(), layout));
  EXPECT_EQ(loads.load(), 0);
  // Exactly the limit goes through.
  auto edge = sb.RenderIn(base::Background(), request("#z" + std::string(131070, 'x')));
  EXPECT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(loads.load(), 1);
}

// Two renders at once on one back end, one of them trapping: each keeps
// its own outcome.
TEST_P(SandboxLimits, ParallelRendersKeepTheirOwnOutcome) {
  WasmSandbox sb(GetParam().loader());
  std::atomic<int> ok{0}, stopped{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto got = sb.Render(base::Background(), request(t == 0 ? "#m" : "#e"), 5s);
        if (t == 0 && !got && base::Is(got.error(), kErrStopped)) ++stopped;
        if (t == 1 && got && got->find("#e") != std::string::npos) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stopped.load(), 5);
  EXPECT_EQ(ok.load(), 5);
}

// The carried engine itself, translated and under the interpreter: the
// same output, host calls and partials included, and the template's own
// error reported through the failure record.
TEST(Sandbox, TheCarriedEngineRendersAlikeOnBothBackEnds) {
  WasmSandbox interp([]() -> base::Result<std::shared_ptr<const wasm::Module>> {
    auto bytes = CarriedEngine();
    if (!bytes) return base::Fail(bytes.error());
    auto m = wasm::Interpret(*bytes);
    if (!m) return base::Fail(m.error());
    return *m;
  });
  for (WasmSandbox* sb : {&interp, BuiltinSandbox().get()}) {
    EchoHost host;
    SandboxRequest r = request("<b>{{ item.name }}</b> {{ 'k' | t: n: 2.5 }} {% include 'p' %}", &host);
    r.Partials = {{"p", "[{{ item.name | upcase }}]"}};
    r.Layout = "<main>{{ content }}</main>";
    r.LayoutName = "page.layout";
    auto got = sb->Render(base::Background(), r, 10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "<main><b>a.txt</b> answer-2.5 [A.TXT]</main>");
    SandboxRequest strict = request("line one\n{{ nosuch }}");
    strict.Strict = true;
    auto err = sb->Render(base::Background(), strict, 10s);
    ASSERT_FALSE(err);
    EXPECT_TRUE(base::Is(err.error(), kErrTemplate)) << err.error().message();
    EXPECT_TRUE(err.error().message().starts_with("page.pin:2: ")) << err.error().message();
    SandboxRequest big = request("x");
    big.Partials = {{"p", std::string(131073, 'x')}};
    auto refused = sb->Render(base::Background(), big, 10s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), kErrSandboxTooLarge));
  }
}

TEST(Sandbox, AGuestWithoutTvRenderIsStopped) {
  WasmSandbox sb(interpreted(TAVMO_TEMPLATES_NOEXPORT));
  for (int i = 0; i < 2; ++i) {
    auto got = sb.RenderIn(base::Background(), request("x"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrStopped)) << got.error().message();
    EXPECT_NE(got.error().message().find("(the engine has no tv_render)"), std::string::npos)
        << got.error().message();
  }
}

TEST(Sandbox, APreparationFailureIsEveryRendersError) {
  std::atomic<int> loads{0};
  WasmSandbox sb([&]() -> base::Result<std::shared_ptr<const wasm::Module>> {
    ++loads;
    return base::Fail(base::Error("template sandbox: compile: broken"));
  });
  for (int i = 0; i < 3; ++i) {
    auto got = sb.RenderIn(base::Background(), request("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "template sandbox: compile: broken");
  }
  EXPECT_EQ(loads.load(), 1);
}

TEST(Sandbox, PlacesAreTwoAndAWaiterGivesUpWithItsContext) {
  WasmSandbox sb(translated());
  auto a = sb.Slot(base::Background());
  auto b = sb.Slot(base::Background());
  ASSERT_TRUE(a && b);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto c = sb.Slot(ctx);
  EXPECT_FALSE(c);
  cancel();
  (*a)();
  (*a)();  // given back once only
  auto d = sb.Slot(base::Background());
  ASSERT_TRUE(d);
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 100ms);
  EXPECT_FALSE(sb.Slot(ctx2));
  cancel2();
  (*b)();
  (*d)();
}

TEST(HostCall, Answers) {
  EchoHost host;
  struct Case {
    tmpl::Host* host;
    std::string request;
    std::string answer;
  } cases[] = {
      {&host, R"({"fn":"t","args":["k",{"n":3,"b":true}]})", R"({"ok":"answer-3"})"},
      {nullptr, R"({"fn":"t","args":["k"]})", R"({"err":"this template filter needs the server"})"},
      {&host, "{", ""},  // the decoder's message
  };
  for (const auto& c : cases) {
    std::string got = HostCallAnswer(c.host, c.request);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with(R"({"err":"[json.exception.parse_error)")) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
  // The byte count is a whole number, cut toward zero.
  HostCallAnswer(&host, R"({"fn":"bytes","args":[-2047.9]})");
  ASSERT_EQ(host.args.size(), 1u);
  EXPECT_EQ(host.args[0].kind(), tmpl::Value::Kind::Int);
  EXPECT_EQ(host.args[0].AsInt(), -2047);
  // An answer over 64 KiB is refused as a whole.
  struct Long final : tmpl::Host {
    std::optional<std::string> Call(const std::string&, const std::vector<tmpl::Value>&, std::string*) override {
      return std::string(70000, 'a');
    }
  } longHost;
  EXPECT_EQ(HostCallAnswer(&longHost, R"({"fn":"t","args":[]})"), R"({"err":"the answer is too long"})");
}

}  // namespace
}  // namespace tavmo::templates
