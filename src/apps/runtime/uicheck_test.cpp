// Whether an app needs a module, and the interface a module describes held
// to its manifest's.
#include "apps/runtime/uicheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {
namespace {

appmanifest::Manifest parsed(const std::string& extra) {
  nlohmann::json m = {{"manifest_version", 1}, {"name", "hello"}, {"version", "1.0.0"}, {"label", {{"en", "Hello"}}}};
  m.update(nlohmann::json::parse(extra));
  auto r = appmanifest::ParseManifest(m.dump());
  EXPECT_TRUE(r) << extra << ": " << r.error().message();
  return r ? *r : appmanifest::Manifest{};
}

TEST(UICheck, WhetherAnAppNeedsAModuleAndWhy) {
  struct Case {
    std::string extra;
    bool needs;
    std::string reason;
  };
  const std::string view = R"("views":[{"id":"v","placement":"modal","label":{"en":"V"},"applies":{"kind":"file","ext":["txt"]},"ui":"index.html"}])";
  for (const Case& c : std::vector<Case>{
           {R"({"ui":{},"permissions":["files:read"],)" + view + "}", false, ""},
           {R"({"permissions":["files:read"]})", true, "it has no interface of its own"},
           {R"({"ui":{},"permissions":["files:read"],)" + view +
                R"(,"actions":[{"id":"a","label":{"en":"A"},"applies":{"kind":"file","ext":["txt"]}}]})",
            true, "action a runs the module"},
           {R"({"ui":{},"permissions":["files:read","state"],)" + view + "}", true,
            "the permissions state are used by a module"},
       }) {
    appmanifest::Manifest m = parsed(c.extra);
    EXPECT_EQ(NeedsModule(m), c.needs) << c.extra;
    if (c.needs) {
      EXPECT_EQ(ModuleOnlyReason(m), c.reason) << c.extra;
    }
  }
  EXPECT_FALSE(NeedsModule(parsed(R"({"ui_locales":{"de":{"nav.files":"Dateien"}}})")));
}

TEST(UICheck, TheDescribedInterfaceIsTheManifests) {
  // The manifest's pin is kept lower-cased.
  const std::string pin = "abcdef" + std::string(58, '0');
  const std::string page = R"(,"views":[{"id":"v","label":{"en":"V"},"ui":"index.html"}]})";
  appmanifest::Manifest installed =
      parsed(R"({"ui":{"bundle":{"sha256":"ABCDEF)" + std::string(58, '0') + R"("},"csp":["wasm-unsafe-eval"],"download":true})" + page);
  struct Case {
    std::string described;  // the describe answer's keys
    bool signedOnly;
    std::string error;      // "" passes
  };
  for (const Case& c : std::vector<Case>{
           {R"({"ui":{"bundle":{"sha256":" ABCDEF)" + std::string(58, '0') + R"( "},"csp":["wasm-unsafe-eval"],"download":true}})", false, ""},
           {"{}", false, ""},
           {"{}", true,
            "this instance only runs signed apps and the signature covers the module: the module's describe must "
            "declare the same interface (ui) as the manifest, and it declares none"},
           {R"({"ui":{"bundle":{"sha256":"beef"},"csp":["wasm-unsafe-eval"],"download":true}})", false,
            "the module describes another interface bundle (sha256 \"beef\") than the manifest pins (\"" + pin + "\")"},
           {R"({"ui":{"bundle":{"sha256":")" + pin + R"("},"csp":[],"download":true}})", false,
            "the module describes other script exceptions ([]) than the manifest ([wasm-unsafe-eval])"},
           {R"({"ui":{"bundle":{"sha256":")" + pin + R"("},"csp":["wasm-unsafe-eval"]}})", false,
            "the module describes download false, the manifest true"},
           {R"({"ui":{"bundle":{"sha256":")" + pin + R"("},"csp":["wasm-unsafe-eval"],"download":true},"co_edit":{"open":true}})",
            false, "the module describes co_edit.open true, the manifest false"},
           {R"({"ui":{"bundle":{"sha256":")" + pin + R"("},"csp":["wasm-unsafe-eval"],"download":true,"external":[{"url":"https://cdn.example.org/a.css","as":"style","sha256":"00"}]}})",
            false, "the module describes other external addresses than the manifest"},
       }) {
    nlohmann::json d = {{"manifest_version", 1}, {"name", "hello"}, {"version", "1.0.0"}, {"label", {{"en", "Hello"}}}};
    d.update(nlohmann::json::parse(c.described));
    auto described = pluginwire::Decode<pluginwire::Manifest>(d.dump(), pluginwire::Mode::kLenient);
    ASSERT_TRUE(described) << c.described;
    auto st = CheckDescribedUI(installed, *described, c.signedOnly);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.described << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.described;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_TRUE(CheckDescribedUI(parsed("{}"), pluginwire::Manifest{}, true));
}

}  // namespace
}  // namespace tavmo::runtime
