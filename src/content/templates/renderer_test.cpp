#include "content/templates/renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "content/templates/catalogue.h"
#include "content/templates/sandbox.h"

namespace tavmo::templates {
namespace {

using tmpl::Object;
using tmpl::Value;

// The sandbox as an interface: this one renders in process, as the
// sandboxed engine must render, and counts its runs.
class InProcessSandbox final : public Sandbox {
 public:
  std::atomic<int> runs{0};
  base::Result<std::string> Render(const base::Context&, const SandboxRequest& req, std::chrono::milliseconds) override {
    ++runs;
    Value data(req.Data.AsObject());
    Value copy(Object(data.AsObject()));
    tmpl::MarkSafe(copy, req.Safe);
    tmpl::Options o;
    o.mode = req.Text ? tmpl::Mode::Text : tmpl::Mode::HTML;
    o.host = req.Host;
    o.strict = req.Strict;
    std::string out;
    if (auto err = tmpl::RenderTo(&out, o, req.Name, req.Src, copy)) return base::Fail(err->message);
    if (req.Layout.empty() && req.LayoutName.empty()) return out;
    copy.MutableObject()["content"] = tmpl::Safe(out);
    std::string framed;
    if (auto err = tmpl::RenderTo(&framed, o, req.LayoutName, req.Layout, copy)) return base::Fail(err->message);
    return framed;
  }
};

// Renders in process and in the engine the executable carries, answers
// the carried engine's result and keeps every difference between the two.
class BothWays final : public Sandbox {
 public:
  InProcessSandbox local;
  std::shared_ptr<WasmSandbox> wasm = BuiltinSandbox();
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::string> differences;
  base::Result<std::string> Render(const base::Context& ctx, const SandboxRequest& req,
                                   std::chrono::milliseconds limit) override {
    ++runs;
    auto a = local.Render(ctx, req, limit);
    auto b = wasm->Render(ctx, req, std::chrono::seconds(10));
    std::string ta = a ? *a : "error: " + a.error().message();
    std::string tb = b ? *b : "error: " + b.error().message();
    if (ta != tb) {
      std::lock_guard lock(mu);
      differences.push_back(req.Name + (req.Text ? " (text)" : "") + "\n in process: " + ta + "\n sandboxed:  " + tb);
    }
    return b;
  }
};

class RecordingSender final : public MessageSender {
 public:
  std::vector<std::pair<std::string, mailer::Message>> sent;
  base::Status SendMessage(const base::Context&, std::string_view to, const mailer::Message& m) override {
    sent.emplace_back(std::string(to), m);
    return base::Ok();
  }
};

class Warnings {
 public:
  base::Logger logger() {
    return base::Logger(base::NewTextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::Level::kWarn));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Target T(std::string lang, int64_t tenant = 0, std::string host = "", bool by_host = false,
         bool self_contained = false) {
  Target t;
  t.Lang = std::move(lang);
  t.TenantID = tenant;
  t.Host = std::move(host);
  t.ByHost = by_host;
  t.SelfContained = self_contained;
  return t;
}

Brand B(std::string name, std::string logo = "", std::string footer = "", bool hide = false, std::string accent = "",
        std::string hover = "", std::string on = "") {
  Brand b;
  b.Name = std::move(name);
  b.LogoURL = std::move(logo);
  b.FooterText = std::move(footer);
  b.HidePoweredBy = hide;
  b.Accent = std::move(accent);
  b.AccentHover = std::move(hover);
  b.OnAccent = std::move(on);
  return b;
}

Object shareData() {
  return Object{{"item", Value(Object{{"name", Value("a.txt")},
                                      {"kind", Value("file")},
                                      {"size", Value(int64_t{12})},
                                      {"size_text", Value("12 B")}})},
                {"link", Value(Object{{"url", Value("https://files.example.test/s/abc")},
                                      {"pin", Value("")},
                                      {"pin_withheld", Value(false)},
                                      {"days_left", Value(int64_t{0})}})}};
}

Object pinData(std::string error = "") {
  return Object{{"form", Value(Object{{"action", Value("/s/abc")}, {"error", Value(std::move(error))}})},
                {"link", Value(Object{{"kind", Value("share")}})}};
}

class RendererTest : public db::sqlstore::StoreTest {
 protected:
  model::Template put(int64_t tenant, std::string key, std::string body, std::string subject = "",
                      std::string text = "") {
    model::Template t;
    t.TenantID = tenant;
    t.Key = std::move(key);
    t.Body = std::move(body);
    t.Subject = std::move(subject);
    t.TextBody = std::move(text);
    auto r = store->PutTemplate(ctx, t, 0);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  int64_t tenant(std::string slug, bool super = false) {
    model::Provider p;
    p.Slug = slug;
    p.Realm = slug;
    p.Name = slug;
    p.Enabled = true;
    p.IsSupertenant = super;
    auto r = store->CreateProvider(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r->ID;
  }
  std::string lastError(int64_t tenant_id, std::string_view key) {
    auto r = store->GetTemplate(ctx, tenant_id, key);
    return r && *r ? (*r)->LastError : "(no row)";
  }
  std::shared_ptr<InProcessSandbox> sandbox = std::make_shared<InProcessSandbox>();
  Warnings warnings;
};

TEST_F(RendererTest, BuiltInShareMail) {
  Renderer r;
  auto m = r.Mail(ctx, T("en"), "mail.share", shareData());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(m->Subject.find("a.txt"), std::string::npos) << m->Subject;
  EXPECT_EQ(m->Subject.find('\n'), std::string::npos);
  // The button took the layout's rule as its own style, in the default accent.
  size_t button = m->HTML.find("class=\"button\"");
  ASSERT_NE(button, std::string::npos) << m->HTML;
  size_t tagStart = m->HTML.rfind('<', button);
  std::string tag = m->HTML.substr(tagStart, m->HTML.find('>', button) - tagStart);
  EXPECT_NE(tag.find("style=\""), std::string::npos) << tag;
  EXPECT_NE(tag.find("#2f6ceb"), std::string::npos) << tag;
  // The text version: the link on its own line, one line feed at the end.
  EXPECT_NE(m->Text.find("\nhttps://files.example.test/s/abc\n"), std::string::npos) << m->Text;
  ASSERT_GE(m->Text.size(), 2u);
  EXPECT_EQ(m->Text.back(), '\n');
  EXPECT_NE(m->Text[m->Text.size() - 2], '\n') << m->Text;
  // Turkish differs.
  auto tr = r.Mail(ctx, T("tr"), "mail.share", shareData());
  ASSERT_TRUE(tr);
  EXPECT_NE(tr->Subject, m->Subject);
}

TEST_F(RendererTest, KeysOfTheWrongKindAreRefused) {
  Renderer r;
  struct Case {
    std::string key;
    bool mail, page;
  } cases[] = {{"mail.share", true, false}, {"page.pin", false, true}, {"page.shell", false, true},
               {"mail.layout", false, false}, {"slot.share.title", false, false}, {"nope", false, false}};
  for (const auto& c : cases) {
    auto m = r.Mail(ctx, T("en"), c.key, {});
    auto p = r.Page(ctx, T("en"), c.key, {});
    EXPECT_EQ(m.has_value() || !base::Is(m.error(), kErrNoTemplate), c.mail) << c.key;
    EXPECT_EQ(p.has_value() || !base::Is(p.error(), kErrNoTemplate), c.page) << c.key;
  }
  EXPECT_EQ(r.Slot(ctx, T(""), "page.pin", {}), "");
}

TEST_F(RendererTest, GlobalsBrandAndDirection) {
  Renderer r;
  struct Case {
    Brand brand;
    Target target;
    std::vector<std::string> present, absent;
  } cases[] = {
      // Only the hover colour set: all three defaults.
      {B("", "", "", false, "", "#000000"), T("en"),
       {"--accent: #2f6ceb", "--accent-hover: #2559c9", "--on-accent: #ffffff", "dir=\"ltr\""}, {"#000000"}},
      {B("Acme", "https://cdn.example.test/l.png", "", false, "#112233", "#223344", "#fefefe"),
       T("ar"),
       {"--accent: #112233", "--on-accent: #fefefe", "dir=\"rtl\"", "https://cdn.example.test/l.png", "Acme"},
       {}},
      // A self-contained page drops the logo.
      {B("Acme", "https://cdn.example.test/l.png"), T("en", 0, "", false, true),
       {"Acme"}, {"cdn.example.test"}},
      // Hiding the powered-by line.
      {B("", "", "Acme Inc.", true), T("en"), {"Acme Inc."}, {"tavmo.org"}},
  };
  for (const auto& c : cases) {
    r.SetBrand([b = c.brand](const base::Context&, const Target&) { return b; }, nullptr);
    auto page = r.Page(ctx, c.target, "page.pin", pinData());
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& s : c.present) EXPECT_NE(page->find(s), std::string::npos) << s << "\n" << *page;
    for (const auto& s : c.absent) EXPECT_EQ(page->find(s), std::string::npos) << s << "\n" << *page;
  }
  // The route page is self-contained by its entry.
  r.SetBrand([](const base::Context&, const Target&) { return B("", "https://cdn.example.test/l.png"); },
             nullptr);
  auto route = r.Page(ctx, T("en"), "page.route",
                      Object{{"route", Value(Object{{"title", Value("T")}, {"text", Value("")}, {"link", Value("")},
                                                    {"link_label", Value("")}})}});
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(route->find("cdn.example.test"), std::string::npos);
}

TEST_F(RendererTest, BrokenOverrideFallsBackAndIsNotedOncePerRevision) {
  // Without a sandbox given the carried engine renders the override; its
  // error is noted once, and the built-in page is served.
  Renderer carried(store, false, nullptr, warnings.logger());
  put(0, "page.pin", "{{ broken");
  for (int i = 0; i < 3; ++i) {
    auto page = carried.Page(ctx, T("en"), "page.pin", pinData());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->find("name=\"pin\""), std::string::npos);
  }
  EXPECT_TRUE(lastError(0, "page.pin").starts_with("page.pin:1: ")) << lastError(0, "page.pin");
  EXPECT_EQ(warnings.lines().size(), 1u);

  // With the sandbox the template's own error is noted, for the new revision.
  Renderer r(store, false, sandbox, warnings.logger());
  put(0, "page.pin", "<p>{{ form.action | nosuchfilter }}</p>");
  auto page = r.Page(ctx, T("en"), "page.pin", pinData());
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("name=\"pin\""), std::string::npos);
  std::string noted = lastError(0, "page.pin");
  EXPECT_NE(noted.find("page.pin"), std::string::npos) << noted;
  EXPECT_NE(noted.find("nosuchfilter"), std::string::npos) << noted;
  EXPECT_EQ(noted.find('\n'), std::string::npos);
  EXPECT_EQ(warnings.lines().size(), 2u);
}

TEST_F(RendererTest, FailureNotesNameNoValue) {
  Renderer r(store, false, sandbox, warnings.logger());
  const std::string password = "s3cret-pass-word";
  put(0, "mail.account", "<p>{{ account.password | t }}</p>");
  Object data{{"account", Value(Object{{"email", Value("a@example.test")}, {"password", Value(password)}})},
              {"link", Value(Object{{"url", Value("https://files.example.test/")}})}};
  auto m = r.Mail(ctx, T("en"), "mail.account", data);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(m->HTML.find(password), std::string::npos);  // the built-in mail shows it
  std::string noted = lastError(0, "mail.account");
  EXPECT_NE(noted.find("account.password"), std::string::npos) << noted;
  EXPECT_EQ(noted.find(password), std::string::npos) << noted;
  for (const auto& line : warnings.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(RendererTest, WhichRowsAFailureIsNotedOn) {
  struct Case {
    std::string body, layout;
    bool body_noted, layout_noted;
  } cases[] = {
      // The layout's error names only the layout: the edited body is left alone.
      {"<p>edited body</p>", "{{ content }}{{ x | nosuchfilter }}", false, true},
      // Whose error names neither (a missing sandbox would): both.
      {"<p>{{ 'no.such.sentence' | t }}</p>", "<div>{{ content }}</div>", true, false},
  };
  for (const auto& c : cases) {
    auto b = put(0, "mail.grant", c.body);
    auto l = put(0, "mail.layout", c.layout);
    Renderer r(store, false, sandbox, warnings.logger());
    Object data{{"item", Value(Object{{"path", Value("p://x")}})},
                {"link", Value(Object{{"url", Value("https://files.example.test/")}})}};
    auto m = r.Mail(ctx, T("en"), "mail.grant", data);
    ASSERT_TRUE(m) << m.error().message();
    // The whole mail fell back, the edited body too.
    EXPECT_EQ(m->HTML.find("edited body"), std::string::npos);
    EXPECT_EQ(!lastError(0, "mail.grant").empty(), c.body_noted) << lastError(0, "mail.grant");
    EXPECT_EQ(!lastError(0, "mail.layout").empty(), c.layout_noted) << lastError(0, "mail.layout");
    ASSERT_TRUE(store->DeleteTemplate(ctx, 0, "mail.grant"));
    ASSERT_TRUE(store->DeleteTemplate(ctx, 0, "mail.layout"));
  }
  // Neither named (the engine ran out of memory): both rows are noted.
  put(0, "mail.grant",
      "{% assign s = 'xxxxxxxxxxxxxxxx' %}{% for i in (1..30) %}{% assign s = s | append: s %}{% endfor %}");
  put(0, "mail.layout", "{{ content }}");
  Renderer carried(store, false, nullptr, warnings.logger());
  ASSERT_TRUE(carried.Mail(ctx, T("en"), "mail.grant",
                        Object{{"item", Value(Object{{"path", Value("p")}})},
                               {"link", Value(Object{{"url", Value("u")}})}}));
  EXPECT_TRUE(lastError(0, "mail.grant").starts_with(kErrStopped.message())) << lastError(0, "mail.grant");
  EXPECT_TRUE(lastError(0, "mail.layout").starts_with(kErrStopped.message())) << lastError(0, "mail.layout");
}

TEST_F(RendererTest, StoredPartsOfAMail) {
  Renderer r(store, false, sandbox);
  struct Case {
    std::string subject, body, text;
    std::string want_subject_has, want_text;
  } cases[] = {
      // A blank subject keeps the built-in one; a blank text is derived.
      {"  ", "<p>Body for {{ item.name }}</p>", "", "a.txt", "Body for a.txt\n"},
      {std::string(150, 'x') + "\n\n" + std::string(150, 'y'), "<p>B</p>", "  Plain {{ item.name }}  \n\n", "xxx",
       "Plain a.txt\n"},
      // An empty body renders empty inside the layout.
      {"S", "", "", "S", "Sent by"},
  };
  for (const auto& c : cases) {
    put(0, "mail.share", c.body, c.subject, c.text);
    auto m = r.Mail(ctx, T("en"), "mail.share", shareData());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_NE(m->Subject.find(c.want_subject_has), std::string::npos) << m->Subject;
    EXPECT_LE(m->Subject.size(), 250u);
    EXPECT_EQ(m->Subject.find('\n'), std::string::npos);
    if (c.subject.size() > 250) {
      EXPECT_EQ(m->Subject, std::string(150, 'x') + " " + std::string(99, 'y'));
    }
    EXPECT_NE(m->Text.find(c.want_text), std::string::npos) << m->Text;
    ASSERT_GE(m->Text.size(), 2u);
    EXPECT_EQ(m->Text.back(), '\n');
    EXPECT_NE(m->Text[m->Text.size() - 2], '\n') << m->Text;
    EXPECT_EQ(lastError(0, "mail.share"), "");
  }
}

TEST_F(RendererTest, Scopes) {
  int64_t acme = tenant("acme"), platform = tenant("platform", true);
  put(0, "page.error", "<p>instance {{ error.title }}</p>");
  put(acme, "page.error", "<p>acme {{ error.title }}</p>");
  put(platform, "page.error", "<p>platform {{ error.title }}</p>");
  Object data{{"error", Value(Object{{"code", Value(int64_t{404})}, {"key", Value("k")}, {"title", Value("T")},
                                     {"body", Value("B")}})}};
  struct Case {
    bool multi;
    Target target;
    std::function<int64_t(const base::Context&, std::string_view)> host_hook;
    std::string want;
  } cases[] = {
      {false, T("en", acme), nullptr, "instance T"},
      {true, T("en", acme), nullptr, "acme T"},
      {true, T("en", platform), nullptr, "instance T"},
      {true, T("en", 9999), nullptr, "instance T"},
      // ByHost without a hook: the target's tenant decides.
      {true, T("en", acme, "", true), nullptr, "acme T"},
      {true, T("en", 0, "files.acme.test", true),
       [acme](const base::Context&, std::string_view h) { return h == "files.acme.test" ? acme : 0; }, "acme T"},
  };
  for (const auto& c : cases) {
    Renderer r(store, c.multi, sandbox);
    r.SetBrand(nullptr, c.host_hook);
    auto page = r.Page(ctx, c.target, "page.error", data);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->find(c.want), std::string::npos) << c.want << "\n" << *page;
  }
}

TEST_F(RendererTest, SandboxedPagesAreCached) {
  Renderer r(store, false, sandbox);
  put(0, "page.error", "<p>{{ error.title }}</p>");
  auto data = [](const std::string& title, size_t pad = 0) {
    return Object{{"error", Value(Object{{"code", Value(int64_t{404})}, {"key", Value(std::string(pad, 'k'))},
                                         {"title", Value(title)}, {"body", Value("")}})}};
  };
  Target en = T("en");
  ASSERT_TRUE(r.Page(ctx, en, "page.error", data("one")));
  ASSERT_TRUE(r.Page(ctx, en, "page.error", data("one")));
  EXPECT_EQ(sandbox->runs.load(), 1);
  // Another language or other data is another entry.
  ASSERT_TRUE(r.Page(ctx, T("tr"), "page.error", data("one")));
  ASSERT_TRUE(r.Page(ctx, en, "page.error", data("two")));
  EXPECT_EQ(sandbox->runs.load(), 3);
  // Forget: one generation on, the next render misses.
  uint64_t gen = r.Generation();
  r.Forget();
  EXPECT_EQ(r.Generation(), gen + 1);
  EXPECT_EQ(r.CachedPages(), 0u);
  ASSERT_TRUE(r.Page(ctx, en, "page.error", data("one")));
  EXPECT_EQ(sandbox->runs.load(), 4);
  // A new revision is a new entry.
  put(0, "page.error", "<p>{{ error.title }}!</p>");
  auto fresh = r.Page(ctx, en, "page.error", data("one"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("one!"), std::string::npos);

  // The count cap: the 257th distinct page evicts exactly one.
  r.Forget();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(r.Page(ctx, en, "page.error", data("p" + std::to_string(i))));
  EXPECT_EQ(r.CachedPages(), 256u);
  ASSERT_TRUE(r.Page(ctx, en, "page.error", data("p256")));
  EXPECT_EQ(r.CachedPages(), 256u);

  // The byte cap: 40 pages of about 1 MB never hold more than 32 MiB.
  r.Forget();
  put(0, "page.error", "<p>{{ error.title }}{{ error.key }}</p>");
  for (int i = 0; i < 40; ++i) {
    auto page = r.Page(ctx, en, "page.error", data("b" + std::to_string(i), 1000000));
    ASSERT_TRUE(page) << page.error().message();
  }
  EXPECT_LE(r.CachedBytes(), Renderer::kCacheBytes);
  EXPECT_GE(r.CachedPages(), 30u);
  EXPECT_LT(r.CachedPages(), 40u);
}

TEST_F(RendererTest, BuiltInPagesAreNotCached) {
  Renderer r(store, false, sandbox);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.Page(ctx, T("en"), "page.pin", pinData()));
  EXPECT_EQ(sandbox->runs.load(), 0);
  EXPECT_EQ(r.CachedPages(), 0u);
}

TEST_F(RendererTest, Slots) {
  Renderer r(store, false, sandbox, warnings.logger());
  Object data{{"item", Value(Object{{"name", Value("Q3.pdf")}})}};
  // Never edited: nothing runs.
  EXPECT_EQ(r.Slot(ctx, T("en"), "slot.share.title", data), "");
  EXPECT_EQ(sandbox->runs.load(), 0);
  put(0, "slot.share.title", "  Report {{ item.name }}  ");
  EXPECT_EQ(r.Slot(ctx, T("en"), "slot.share.title", data), "Report Q3.pdf");
  put(0, "slot.share.intro", "{{ broken");
  EXPECT_EQ(r.Slot(ctx, T("en"), "slot.share.intro", data), "");
  EXPECT_NE(lastError(0, "slot.share.intro"), "");
}

TEST_F(RendererTest, Send) {
  RecordingSender sender;
  EXPECT_TRUE(base::Is(Send(ctx, nullptr, nullptr, "a@example.test", T("en"), "mail.share", shareData())
                           .error(),
                       mailer::ErrNotConfigured));
  ASSERT_TRUE(Send(ctx, nullptr, &sender, "a@example.test", T("en"), "mail.share", shareData()));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].first, "a@example.test");
  EXPECT_NE(sender.sent[0].second.Subject.find("a.txt"), std::string::npos);
  EXPECT_NE(sender.sent[0].second.HTML.find("#2f6ceb"), std::string::npos);
  EXPECT_TRUE(base::Is(Send(ctx, nullptr, &sender, "a@example.test", T(""), "page.pin", {}).error(),
                       kErrNoTemplate));
}

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// What the editor is shown: drafts in place of the stored texts, the
// layout around its preview host, strict renders without fallback.
TEST_F(RendererTest, PreviewsShowTheDraftOverWhatIsStored) {
  Renderer r(store, false, sandbox);
  put(0, "mail.share", "<p>Stored body</p>", "Stored subject {{ item.name }}", "Stored text");

  Draft layout{"", "<div class=\"frame\">LAYOUT {{ content }}</div>", ""};
  auto l = r.Preview(ctx, T("en"), "mail.layout", &layout);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(has(l->HTML, "LAYOUT")) << l->HTML;
  EXPECT_TRUE(has(l->HTML, "Stored body")) << l->HTML;
  EXPECT_TRUE(has(l->Subject, "Stored subject")) << l->Subject;

  // A blank subject keeps the stored one; a blank text is derived from
  // the draft's HTML, whatever text is stored.
  Draft blank{"  ", "<p>Draft {{ item.name }}</p>", " "};
  auto b = r.Preview(ctx, T("en"), "mail.share", &blank);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(has(b->Subject, "Stored subject")) << b->Subject;
  EXPECT_TRUE(has(b->HTML, "Draft ")) << b->HTML;
  EXPECT_TRUE(has(b->Text, "Draft ")) << b->Text;
  EXPECT_FALSE(has(b->Text, "Stored text")) << b->Text;

  // No draft: what renders now, in the sandbox even for a built-in one.
  int before = sandbox->runs;
  auto builtIn = r.Preview(ctx, T("en"), "page.error", nullptr);
  ASSERT_TRUE(builtIn) << builtIn.error().message();
  EXPECT_GT(sandbox->runs, before);
  auto now = r.Preview(ctx, T("en"), "mail.share", nullptr);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_TRUE(has(now->HTML, "Stored body"));

  // Script is taken out and said so; a broken draft is an error, never
  // the built-in template.
  Draft script{"", "<p>x</p><script>window.top.x=1</script>", ""};
  auto s = r.Preview(ctx, T("en"), "mail.share", &script);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(has(s->HTML, "<script")) << s->HTML;
  EXPECT_FALSE(s->Removed.empty());
  Draft broken{"", "{{ broken", ""};
  EXPECT_FALSE(r.Preview(ctx, T("en"), "mail.share", &broken));
  Draft unknownVar{"", "{{ no_such.thing }}", ""};
  EXPECT_FALSE(r.Preview(ctx, T("en"), "mail.share", &unknownVar)) << "previews are strict";
  EXPECT_EQ(lastError(0, "mail.share"), "") << "a preview records nothing";
  EXPECT_TRUE(base::Is(r.Preview(ctx, T("en"), "mail.nope", nullptr).error(), kErrNoTemplate));
}

TEST_F(RendererTest, ValidateRefusesPagesThatLostTheirScriptsElements) {
  Renderer r(store, false, sandbox);
  struct Case {
    std::string key, body;
    std::vector<std::string> missing;
  } cases[] = {
      {"page.zip_wait", "<p id=\"bar\"></p><p id=\"pct\"></p>", {"dl"}},
      {"page.zip_wait", "<p id=\"bar\"></p><p id='pct'></p><a id=dl>x</a>", {}},
      {"page.pin", "<form><input NAME = 'pin' type=password></form>", {}},
      {"page.pin", "<form><input name=\"pinx\"></form>", {"name=pin"}},
      {"page.shell", "<html><head>{{ app_head }}</head><body>{{ app }}{{ app }}</body></html>", {"{{ app }}"}},
      {"page.shell", "<html><head></head><body>{{ app }}</body></html>", {"{{ app_head }}"}},
      {"page.shell", "<html><head>{{ app_head }}</head><body>{{ app }}</body></html>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body);
    Draft d{"", c.body, ""};
    auto p = r.Preview(ctx, T("en"), c.key, &d);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Missing, c.missing);
    Preview refused;
    auto v = r.Validate(ctx, T("en"), c.key, d, &refused);
    if (c.missing.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(base::Is(v.error(), kErrHooksMissing));
      EXPECT_EQ(refused.Missing, c.missing);
    }
  }
  // The shell's placeholder stands where the application goes.
  Draft shell{"", "<html><head>{{ app_head }}</head><body>{{ app }}</body></html>", ""};
  auto p = r.Preview(ctx, T("en"), "page.shell", &shell);
  ASSERT_TRUE(p);
  EXPECT_TRUE(has(p->HTML, "tavmo public link page")) << p->HTML;
  EXPECT_FALSE(has(p->HTML, "tavmo-preview")) << p->HTML;
}

TEST_F(RendererTest, OversizedDraftsAreRefusedBeforeAnyRender) {
  Renderer r(store, false, sandbox);
  int before = sandbox->runs;
  for (Draft d : {Draft{std::string(kMaxPartBytes + 1, 'x'), "", ""}, Draft{"", std::string(kMaxPartBytes + 1, 'x'), ""},
                  Draft{"", "", std::string(kMaxPartBytes + 1, 'x')}}) {
    auto p = r.Validate(ctx, T("en"), "mail.share", d);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), kErrTooLarge));
  }
  EXPECT_EQ(sandbox->runs, before);
  Draft atCap{"", std::string(kMaxPartBytes, 'x'), ""};
  EXPECT_TRUE(r.Validate(ctx, T("en"), "mail.share", atCap));
}

TEST_F(RendererTest, WithoutASandboxGivenPreviewsRunInTheCarriedEngine) {
  Renderer r(store, false);
  Draft d{"Hello {{ item.name }}", "<p>In process {{ item.name }}</p>", ""};
  auto p = r.Preview(ctx, T("en"), "mail.share", &d);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(has(p->HTML, "In process ")) << p->HTML;
  EXPECT_TRUE(has(p->Subject, "Hello ")) << p->Subject;
  Draft loop{"", "{% for i in (1..100000) %}{% for j in (1..1000) %}x{% endfor %}{% endfor %}", ""};
  auto slow = r.Preview(ctx, T("en"), "page.error", &loop);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), kErrTooSlow)) << slow.error().message();
}

// Every built-in template with its sample data, in every mode it renders
// in, gives the same bytes in process and in the sandbox; so do the
// errors of broken drafts.
TEST_F(RendererTest, TheSandboxRendersAsTheEngineInProcess) {
  auto both = std::make_shared<BothWays>();
  Renderer r(store, false, both);
  int previews = 0;
  for (const Def& d : Catalogue()) {
    for (const char* lang : {"en", "tr"}) {
      SCOPED_TRACE(d.key + " " + lang);
      auto p = r.Preview(ctx, T(lang), d.key, nullptr);
      ASSERT_TRUE(p) << p.error().message();
      ++previews;
    }
  }
  struct Broken {
    const char* key;
    Draft draft;
  } broken[] = {
      {"page.error", {"", "<p>{{ nosuch.value }}</p>", ""}},
      {"page.error", {"", "<p>{% if %}</p>", ""}},
      {"mail.share", {"{{ item.name | nosuchfilter }}", "<p>x</p>", ""}},
      {"mail.share", {"", "<p>{{ item.name | t }}</p>", ""}},
      {"mail.share", {"", "<p>{{ 'mail.share.no.such' | t }}</p>", "{{ item.size | bytes }}"}},
      {"page.error", {"", "{% for i in (1..3) %}{{ i | times: 2.5 | bytes }} {% endfor %}{% capture x %}a{% endcapture %}{{ x }}", ""}},
  };
  for (const auto& b : broken) (void)r.Preview(ctx, T("en"), b.key, &b.draft);
  EXPECT_GE(both->runs.load(), previews);
  std::string all;
  for (const auto& d : both->differences) all += d + "\n";
  EXPECT_TRUE(both->differences.empty()) << all;
}

// The checks of a draft, through the carried engine.
TEST_F(RendererTest, ValidateRunsInTheCarriedEngine) {
  Renderer r(store, false, BuiltinSandbox());
  Draft d{"", "<p id=\"bar\"></p><p id=\"pct\"></p>{{ page.title }}", ""};
  Preview refused;
  auto v = r.Validate(ctx, T("en"), "page.zip_wait", d, &refused);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), kErrHooksMissing));
  EXPECT_EQ(refused.Missing, std::vector<std::string>{"dl"});
  EXPECT_TRUE(has(refused.HTML, "id=\"bar\"")) << refused.HTML;
  // A draft that never ends is the sandbox's error, not a fallback.
  Draft loop{"", "{% for i in (1..2000000000) %}x{% endfor %}", ""};
  auto slow = r.Validate(ctx, T("en"), "page.pin", loop);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), kErrTooSlow)) << slow.error().message();
  Draft strict{"", "<p>{{ nosuch }}</p>", ""};
  auto undefined = r.Validate(ctx, T("en"), "page.error", strict);
  ASSERT_FALSE(undefined);
  EXPECT_TRUE(base::Is(undefined.error(), kErrTemplate)) << undefined.error().message();
  EXPECT_TRUE(has(undefined.error().message(), "page.error:1")) << undefined.error().message();
}

TEST(RendererData, FromJSON) {
  auto data = DataFromJSON(nlohmann::json{{"a", {{"raw", "<b>x</b>"}}}, {"b", {{"c", 2}}}, {"l", {1, "two"}}});
  EXPECT_TRUE(data.at("a").IsSafe());
  EXPECT_EQ(data.at("a").AsStr(), "<b>x</b>");
  EXPECT_EQ(data.at("b").AsObject().at("c").AsInt(), 2);
  EXPECT_EQ(data.at("l").AsArray().size(), 2u);
  EXPECT_TRUE(DataFromJSON(nlohmann::json::array()).empty());
}

}  // namespace
}  // namespace tavmo::templates
