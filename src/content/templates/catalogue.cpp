#include "content/templates/catalogue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavmo::templates {
namespace {

using tmpl::Array;
using tmpl::Object;
using tmpl::Value;

const std::vector<std::string> kSharedGlobals = {
    "lang",          "dir",          "brand.name",      "brand.logo_url", "brand.footer_text",
    "brand.hide_powered_by", "theme.accent", "theme.accent_hover", "theme.on_accent", "product.name",
    "product.url",   "product.link", "site.name",       "site.url"};
const std::vector<std::string> kMailGlobals = {"mail.subject"};
const std::vector<std::string> kPageGlobals = {"page.title", "theme.css"};
const std::vector<std::string> kSlotVars = {"item.name",  "item.kind",       "item.size",   "item.size_text",
                                            "link.kind", "link.expires_at", "link.message"};

const char* const kHost = "https://files.example.test";

Value str(const char* s) { return Value(s); }
Value num(int64_t n) { return Value(n); }

Object sharedItem() {
  return {{"name", str("Q3 report.pdf")}, {"kind", str("file")}, {"size", num(2400000)}, {"size_text", str("2.4 MB")}};
}

Object slotSample() {
  return {{"item", Value(sharedItem())},
          {"link", Value(Object{{"kind", str("share")},
                                {"expires_at", str("2026-11-18T10:00:00Z")},
                                {"message", str("Here is the report we talked about.")}})}};
}

Object adminLink() { return {{"url", Value(std::string(kHost) + "/admin/")}}; }

std::vector<Def> build() {
  std::vector<Def> c;
  auto add = [&](Def d) { c.push_back(std::move(d)); };
  add({"mail.layout", "layout", "", false, false, {}, {"content"}, [] {
         return Object{{"content", tmpl::Safe("<h1>Report.pdf was shared with you</h1><p>Hello,</p>")}};
       }});
  add({"mail.share", "mail", "mail.layout", true, true, {},
       {"item.name", "item.kind", "item.size", "item.size_text", "link.url", "link.pin", "link.pin_withheld",
        "link.days_left"},
       [] {
         return Object{{"item", Value(sharedItem())},
                       {"link", Value(Object{{"url", Value(std::string(kHost) + "/s/m7v4b1")},
                                             {"pin", str("")},
                                             {"pin_withheld", Value(true)},
                                             {"days_left", num(7)}})}};
       }});
  add({"mail.file_request", "mail", "mail.layout", true, true, {},
       {"folder.name", "link.url", "link.pin", "link.pin_withheld", "link.days_left", "limits.max_files",
        "limits.max_file_mb", "limits.types"},
       [] {
         return Object{{"folder", Value(Object{{"name", str("Invoices 2026")}})},
                       {"link", Value(Object{{"url", Value(std::string(kHost) + "/d/w3k8c5")},
                                             {"pin", str("")},
                                             {"pin_withheld", Value(false)},
                                             {"days_left", num(14)}})},
                       {"limits", Value(Object{{"max_files", num(20)},
                                               {"max_file_mb", num(100)},
                                               {"types", Value(Array{str("pdf"), str("jpg")})}})}};
       }});
  add({"mail.grant", "mail", "mail.layout", true, true, {}, {"item.path", "link.url"}, [] {
         return Object{{"item", Value(Object{{"path", str("projects://Acme/Brief")}})},
                       {"link", Value(Object{{"url", Value(std::string(kHost) + "/admin/explorer")}})}};
       }});
  add({"mail.account", "mail", "mail.layout", true, true, {}, {"account.email", "account.password", "link.url"}, [] {
         return Object{{"account", Value(Object{{"email", str("ann@example.test")}, {"password", str("kq4t-8mzr-2w7p")}})},
                       {"link", Value(adminLink())}};
       }});
  add({"mail.notification", "mail", "mail.layout", true, true, {},
       {"notice.event", "notice.title", "notice.lines", "link.url"}, [] {
         return Object{{"notice", Value(Object{{"event", str("drop.received")},
                                               {"title", str("Files were sent to you")},
                                               {"lines", Value(Array{str("Ann Lee sent 3 files to Invoices 2026.")})}})},
                       {"link", Value(adminLink())}};
       }});
  add({"mail.digest", "mail", "mail.layout", true, true, {}, {"notice.title", "notice.lines", "digest.minutes", "link.url"},
       [] {
         return Object{{"notice", Value(Object{{"title", str("3 things happened in your folders")},
                                               {"lines", Value(Array{str("Invoices 2026: 2 file uploads"),
                                                                     str("Brief: 1 comment")})}})},
                       {"digest", Value(Object{{"minutes", num(60)}})},
                       {"link", Value(adminLink())}};
       }});
  add({"mail.smtp_test", "mail", "mail.layout", true, true, {}, {}, nullptr});
  add({"mail.cloud_verify", "mail", "mail.layout", true, true, {}, {"tenant.slug", "verify.token", "verify.ttl", "verify.url"}, [] {
         return Object{{"tenant", Value(Object{{"slug", str("acme")}})},
                       {"verify", Value(Object{{"token", str("3f9a1c07be52d4e8")},
                                               {"ttl", str("24h0m0s")},
                                               {"url", Value(std::string(kHost) + "/signup/verify?token=3f9a1c07be52d4e8")}})}};
       }});
  add({"mail.app", "mail", "mail.layout", true, true, {}, {"app.name", "message.subject", "message.body"}, [] {
         return Object{{"app", Value(Object{{"name", str("Sign")}})},
                       {"message", Value(Object{{"subject", str("Please sign the contract")},
                                                {"body", Value("Hello Ann,\n\nplease sign Contract.pdf.\n" +
                                                               std::string(kHost) + "/s/z5n6h2")}})}};
       }});
  add({"page.layout", "layout", "", false, false, {}, {"content"}, [] {
         return Object{{"content", tmpl::Safe("<div class=\"card\"><h1>This link is not available</h1></div>")}};
       }});
  add({"page.pin", "page", "page.layout", false, false, {"name=pin"}, {"form.action", "form.error", "link.kind"}, [] {
         return Object{{"form", Value(Object{{"action", str("/s/m7v4b1")}, {"error", str("")}})},
                       {"link", Value(Object{{"kind", str("share")}})}};
       }});
  add({"page.unlocked", "page", "page.layout", false, false, {}, {}, nullptr});
  add({"page.error", "page", "page.layout", false, false, {}, {"error.code", "error.key", "error.title", "error.body"},
       [] {
         return Object{{"error", Value(Object{{"code", num(404)},
                                              {"key", str("notfound")},
                                              {"title", str("This link is not available")},
                                              {"body", str("It may have expired or been withdrawn.")}})}};
       }});
  add({"page.zip_wait", "page", "page.layout", false, false, {"bar", "pct", "dl"}, {"folder.name", "zip.url"}, [] {
         return Object{{"folder", Value(Object{{"name", str("Photos")}})}, {"zip", Value(Object{{"url", str("?zip=wait")}})}};
       }});
  add({"page.folder", "page", "page.layout", false, false, {},
       {"folder.name", "folder.path", "folder.up_url", "folder.zip_url", "folder.gallery", "folder.counts", "entries"},
       [] {
         auto entry = [](const char* name, const char* kind, const char* url, const char* size, const char* date) {
           return Value(Object{{"name", str(name)}, {"kind", str(kind)}, {"url", str(url)},
                               {"size", str(size)}, {"date", str(date)}, {"thumb", str("")}});
         };
         return Object{{"folder", Value(Object{{"name", str("Photos")},
                                               {"path", str("")},
                                               {"up_url", str("")},
                                               {"zip_url", str("/s/m7v4b1?zip=1")},
                                               {"gallery", Value(false)},
                                               {"counts", str("1 folder \xC2\xB7 2 files")}})},
                       {"entries", Value(Array{entry("Raw", "dir", "/s/m7v4b1?dir=Raw", "", ""),
                                               entry("beach.jpg", "image", "/s/m7v4b1/f/beach.jpg", "3.1 MB",
                                                     "11.11.2026 09:12"),
                                               entry("notes.txt", "file", "/s/m7v4b1/f/notes.txt", "2 KB",
                                                     "10.11.2026 18:40")})}};
       }});
  add({"page.file_request", "page", "page.layout", false, false,
       {"card", "sub", "drop", "hint", "file", "nameField", "uploaderName", "note", "files", "bar", "barfill", "msg",
        "send", "foot"},
       {"folder.name", "form.name_max"}, [] {
         return Object{{"folder", Value(Object{{"name", str("Invoices 2026")}})},
                       {"form", Value(Object{{"name_max", num(40)}})}};
       }});
  add({"page.app", "page", "page.layout", false, false, {}, {"app.title", "files"}, [] {
         return Object{{"app", Value(Object{{"title", str("Contract.pdf")}})},
                       {"files", Value(Array{Value(Object{{"name", str("Contract.pdf")},
                                                          {"url", str("/api/public/s/z5n6h2/file/pub:1?download=1")}})})}};
       }});
  Def route{"page.route", "page", "page.layout", false, false, {},
            {"route.title", "route.text", "route.link", "route.link_label"}, [] {
              std::string link = std::string(kHost) + "/s/m7v4b1";
              return Object{{"route", Value(Object{{"title", str("Where this short link goes")},
                                                   {"text", Value(link)},
                                                   {"link", Value(link)},
                                                   {"link_label", str("Open")}})}};
            }};
  route.self_contained = true;
  add(std::move(route));
  add({"page.delete_confirm", "page", "page.layout", false, false, {"name=confirm"}, {"file.name", "form.action"}, [] {
         return Object{{"file", Value(Object{{"name", str("screenshot 2026-11-11.png")}})},
                       {"form", Value(Object{{"action", str("/x/m7v4b1")}})}};
       }});
  add({"page.delete_done", "page", "page.layout", false, false, {}, {}, nullptr});
  add({"page.cache_wait", "page", "page.layout", false, false, {"bar", "pct"}, {"file.name", "file.percent"}, [] {
         return Object{{"file", Value(Object{{"name", str("Archive 2025.zip")}, {"percent", num(35)}})}};
       }});
  add({"page.shell", "shell", "", false, false, {"{{ app_head }}", "{{ app }}"}, {"app", "app_head", "link.kind"}, [] {
         return Object{{"app", tmpl::Safe("<div id=\"app\"></div>")},
                       {"app_head", tmpl::Safe("")},
                       {"link", Value(Object{{"kind", str("share")}})}};
       }});
  for (const char* slot : {"slot.share.title", "slot.share.intro", "slot.share.footer", "slot.file_request.title",
                           "slot.file_request.intro", "slot.file_request.footer"})
    add({slot, "slot", "", false, false, {}, kSlotVars, slotSample});
  return c;
}

}  // namespace

std::vector<std::string> Def::AllVars() const {
  std::vector<std::string> all = kSharedGlobals;
  auto append = [&](const std::vector<std::string>& v) { all.insert(all.end(), v.begin(), v.end()); };
  if (kind == "mail") append(kMailGlobals);
  else if (kind == "page" || kind == "shell") append(kPageGlobals);
  else if (kind == "layout") append(key.rfind("mail.", 0) == 0 ? kMailGlobals : kPageGlobals);
  append(vars);
  std::sort(all.begin(), all.end());
  return all;
}

tmpl::Object Def::Sample() const { return sample ? sample() : tmpl::Object{}; }

nlohmann::json ToJSON(const Def& d) {
  nlohmann::json j = {{"key", d.key}, {"kind", d.kind}};
  if (!d.layout.empty()) j["layout"] = d.layout;
  if (d.subject) j["subject"] = true;
  if (d.text) j["text"] = true;
  if (!d.hooks.empty()) j["hooks"] = d.hooks;
  j["vars"] = d.vars;
  return j;
}

const std::vector<Def>& Catalogue() {
  static const std::vector<Def> table = build();
  return table;
}

const Def* Find(std::string_view key) {
  for (const auto& d : Catalogue())
    if (d.key == key) return &d;
  return nullptr;
}

std::string LayoutPreviewHost(std::string_view layout) {
  if (layout == "mail.layout") return "mail.share";
  if (layout == "page.layout") return "page.pin";
  return {};
}

}  // namespace tavmo::templates
