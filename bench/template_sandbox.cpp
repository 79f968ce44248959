// bench-deps: tavmo_templates tavmo_srvtext
//
// A public share folder of 200 entries (page.folder inside page.layout)
// rendered in the sandboxed engine, a fresh instance per render as every
// sandboxed render makes, against the same render by the engine in
// process, in one binary and one run: the same sources, data, trusted
// values and sentence host. The outputs are compared first. Prints both
// times per render and the ratio (goal: at most 3).
#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "content/templates/defaults.h"
#include "content/templates/host.h"
#include "content/templates/sandbox.h"
#include "lib/tmpl/tmpl.h"

namespace {

using tavmo::tmpl::Object;
using tavmo::tmpl::Value;

constexpr int kEntries = 200;
constexpr int kRenders = 200;
constexpr int kRounds = 8;

Object folderData() {
  tavmo::tmpl::Array list;
  for (int i = 0; i < kEntries; ++i) {
    std::string n = std::to_string(i);
    bool dir = i % 10 == 0, picture = i % 5 == 1;
    std::string name = dir ? "Project " + n + " & drafts" : picture ? "IMG_" + n + ".jpg" : "Report <" + n + "> \"final\".pdf";
    list.push_back(Value(Object{{"name", Value(name)},
                                {"kind", Value(dir ? "dir" : picture ? "image" : "file")},
                                {"url", Value("/s/m7v4b1/f/docs/" + name)},
                                {"size", Value(dir ? "" : std::to_string(37 * i) + " KB")},
                                {"date", Value("1" + std::to_string(i % 9) + ".11.2026 09:" + std::to_string(10 + i % 50))},
                                {"thumb", Value("")}}));
  }
  return Object{
      {"folder", Value(Object{{"name", Value("docs")}, {"path", Value("docs")}, {"up_url", Value("/s/m7v4b1")},
                              {"zip_url", Value("/s/m7v4b1?zip=1&dir=docs")}, {"gallery", Value(false)},
                              {"counts", Value("20 folders, 180 files")}})},
      {"entries", Value(std::move(list))},
      {"page", Value(Object{{"title", Value("docs - Shared folder")}})},
      {"lang", Value("en")},
      {"dir", Value("ltr")},
      {"brand", Value(Object{{"name", Value("")}, {"logo_url", Value("")}, {"footer_text", Value("")},
                             {"hide_powered_by", Value(false)}})},
      {"theme", Value(Object{{"accent", Value("#2f6ceb")}, {"accent_hover", Value("#2559c9")},
                             {"on_accent", Value("#ffffff")}, {"css", Value("")}})},
      {"product", Value(Object{{"name", Value("tavmo")}, {"url", Value("https://tavmo.org")},
                               {"link", Value("<a href=\"https://tavmo.org\">tavmo</a>")}, {"mark", Value("<b>t</b>")}})},
      {"site", Value(Object{{"name", Value("")}, {"url", Value("")}})}};
}

// Microseconds per render of one batch.
double batch(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRenders; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kRenders;
}

// The best batch of each side over the rounds, the sides taking turns
// (and turns at going first), so a change of the machine's load falls on
// both.
std::pair<double, double> bestAlternating(const std::function<void()>& a, const std::function<void()>& b) {
  double ba = 1e30, bb = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    if (r % 2 == 0) {
      ba = std::min(ba, batch(a));
      bb = std::min(bb, batch(b));
    } else {
      bb = std::min(bb, batch(b));
      ba = std::min(ba, batch(a));
    }
  }
  return {ba, bb};
}

}  // namespace

int main() {
  const std::vector<std::string> safe = {"product.link", "product.mark", "theme.css"};
  const std::string body = tavmo::templates::Default("page.folder"), layout = tavmo::templates::Default("page.layout");
  tavmo::templates::CatalogueHost host("en");
  const Object data = folderData();

  auto local = [&]() {
    Value d = Value::FromJSON(Value(data).ToJSON());
    tavmo::tmpl::MarkSafe(d, safe);
    tavmo::tmpl::Options o;
    o.host = &host;
    std::string out, framed;
    if (auto err = tavmo::tmpl::RenderTo(&out, o, "page.folder", body, d)) {
      std::fprintf(stderr, "template_sandbox: %s\n", err->message.c_str());
      std::exit(1);
    }
    d.MutableObject()["content"] = tavmo::tmpl::Safe(std::move(out));
    if (auto err = tavmo::tmpl::RenderTo(&framed, o, "page.layout", layout, d)) {
      std::fprintf(stderr, "template_sandbox: %s\n", err->message.c_str());
      std::exit(1);
    }
    return framed;
  };
  auto sandbox = tavmo::templates::BuiltinSandbox();
  tavmo::templates::SandboxRequest req;
  req.Name = "page.folder";
  req.Src = body;
  req.LayoutName = "page.layout";
  req.Layout = layout;
  req.Data = Value(data);
  req.Safe = safe;
  req.Host = &host;
  auto sandboxed = [&]() {
    auto out = sandbox->Render(tavmo::base::Background(), req, std::chrono::seconds(5));
    if (!out) {
      std::fprintf(stderr, "template_sandbox: %s\n", out.error().message().c_str());
      std::exit(1);
    }
    return std::move(*out);
  };

  std::string a = local(), b = sandboxed();
  if (a != b || a.size() < 10000) {
    std::fprintf(stderr, "template_sandbox: the two renders differ (%zu and %zu bytes)\n", a.size(), b.size());
    return 1;
  }
  auto [us_local, us_sandbox] = bestAlternating([&] { (void)local(); }, [&] { (void)sandboxed(); });
  std::printf("template_sandbox: page.folder with %d entries (%zu bytes): in process %.0f us, sandboxed %.0f us "
              "(instantiation included), ratio %.2f (goal <= 3)\n",
              kEntries, a.size(), us_local, us_sandbox, us_sandbox / us_local);
  return 0;
}
