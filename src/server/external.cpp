// The external-service rows (document server, diagram editor), their
// internal addresses and the editor language, seeded from the
// configuration. At start a stored value wins; with force (the settings
// reseed) the configuration does. No failure stops the caller.
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "content/external/external.h"
#include "content/onlyoffice/editor_lang.h"
#include "content/onlyoffice/frame.h"
#include "server/external.h"

namespace tavmo::server {
namespace {

base::Logger externalLog() { return base::DefaultLogger(); }

std::string trimAddress(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

base::Status writeRowOptions(const base::Context& ctx, db::Store& store, const db::ExternalService& row,
                             std::string_view options) {
  return store.UpsertExternalService(ctx, row.Name, row.Enabled, row.URL, row.SecretEnc, options, row.LastCheck,
                                     row.LastState);
}

std::optional<db::ExternalService> readRow(const base::Context& ctx, db::Store& store, std::string_view name) {
  auto r = store.GetExternalService(ctx, name);
  if (!r || r->Name.empty()) return std::nullopt;
  return *r;
}

bool isAbsoluteHTTP(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return false;
  std::string scheme = base::ToLower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty();
}

struct serviceSeed {
  std::string name, url, secret, callback, internal;
};

}  // namespace

std::vector<std::string> seedInternalURLs(const base::Context& ctx, db::Store& store, bool force,
                                          const config::Config& cfg) {
  std::vector<std::string> out;
  const std::pair<std::string, std::string> services[] = {
      {"onlyoffice", cfg.ExternalServices.OnlyOffice.InternalURL},
      {"drawio", cfg.ExternalServices.Drawio.InternalURL},
  };
  for (const auto& [name, raw] : services) {
    std::string want = trimAddress(raw);
    if (want.empty()) continue;
    if (!isAbsoluteHTTP(want)) {
      externalLog().Warn("external_services." + name +
                     ".internal_url is not an absolute http(s) address and is not used - "
                     "docs/CONFIGURATION.md#external-services",
                 {{"value", want}});
      continue;
    }
    auto row = readRow(ctx, store, name);
    if (!row) {
      externalLog().Warn("seed external internal URL: no row", {{"name", name}});
      continue;
    }
    std::string stored = external::InternalURLFromOptions(row->OptionsJSON);
    if (stored == want) continue;
    if (!stored.empty() && !force) {
      externalLog().Info(
          "external service: the environment's internal URL differs from the stored one; the stored one stands "
          "(tavmo settings reseed --external writes the environment's)",
          {{"name", name}, {"stored", stored}, {"env", want}});
      continue;
    }
    auto opts = external::WithInternalURL(row->OptionsJSON, want);
    if (!opts) {
      externalLog().Warn("external service options are not an object; the internal URL was not applied",
                 {{"name", name}, {"err", opts.error()}});
      continue;
    }
    if (auto st = writeRowOptions(ctx, store, *row, *opts); !st) {
      externalLog().Warn("seed external internal URL", {{"name", name}, {"err", st.error()}});
      continue;
    }
    out.push_back(name);
  }
  return out;
}

bool seedOnlyOfficeEditorLang(const base::Context& ctx, db::Store& store, std::string_view lang, bool force) {
  std::string_view want = base::TrimSpace(lang);
  if (want.empty()) return false;
  auto code = onlyoffice::NormalizeEditorLang(want);
  if (!code) {
    externalLog().Warn(
        "TAVMO_ONLYOFFICE_LANG is not a language the ONLYOFFICE editor offers; the setting on External services "
        "stands - docs/ONLYOFFICE.md#the-editors-language",
        {{"value", want}});
    return false;
  }
  auto row = readRow(ctx, store, "onlyoffice");
  if (!row) {
    externalLog().Warn("seed onlyoffice editor language: no ONLYOFFICE row", {{"value", want}});
    return false;
  }
  std::string stored = external::EditorLangFromOptions(row->OptionsJSON);
  if (onlyoffice::NormalizeEditorLang(stored) == code) return false;
  if (!stored.empty() && !force) return false;
  auto opts = external::WithEditorLang(row->OptionsJSON, *code);
  if (!opts) {
    externalLog().Warn("external service options are not an object; the editor language was not applied",
               {{"name", "onlyoffice"}, {"err", opts.error()}});
    return false;
  }
  if (auto st = writeRowOptions(ctx, store, *row, *opts); !st) {
    externalLog().Warn("seed onlyoffice editor language", {{"err", st.error()}});
    return false;
  }
  return true;
}

std::vector<std::string> applyExternalFromConfig(const base::Context& ctx, db::Store& store, bool force,
                                                 const config::Config& cfg, const secretbox::Box& box) {
  if (const char* conv = std::getenv("TAVMO_CONVERT_URL"); conv && !base::TrimSpace(conv).empty()) {
    externalLog().Warn(
        "TAVMO_CONVERT_URL is no longer used: the iframe converter was removed; install the Convert app (Admin → "
        "Plugins → Apps) - docs/APP-PLUGINS.md");
  }
  const auto& oo = cfg.ExternalServices.OnlyOffice;
  const serviceSeed services[] = {
      {"onlyoffice", oo.URL, oo.JWTSecret, oo.CallbackURL, oo.InternalURL},
      {"drawio", cfg.ExternalServices.Drawio.URL, "", "", cfg.ExternalServices.Drawio.InternalURL},
  };
  std::vector<std::string> out;
  for (const auto& svc : services) {
    auto row = readRow(ctx, store, svc.name);
    std::string callback = trimAddress(svc.callback);
    if (row && svc.url.empty() && callback.empty()) continue;
    if (row && svc.url.empty()) {
      std::string stored = external::CallbackURLFromOptions(row->OptionsJSON);
      if (stored == callback || (!stored.empty() && !force)) continue;
      auto opts = external::WithCallbackURL(row->OptionsJSON, callback);
      if (!opts) {
        externalLog().Warn("external service options are not an object; the callback URL was not applied",
                   {{"name", svc.name}, {"err", opts.error()}});
        continue;
      }
      if (auto st = writeRowOptions(ctx, store, *row, *opts); !st) {
        externalLog().Warn("seed external_services callback URL", {{"name", svc.name}, {"err", st.error()}});
        continue;
      }
      out.push_back(svc.name);
      continue;
    }
    // The stored secret is sealed; compare what it opens to.
    std::string storedSecret;
    if (row && !row->SecretEnc.empty()) {
      if (auto open = box.Open(row->SecretEnc)) storedSecret = std::string(open->view());
    }
    if (row && row->Enabled && row->URL == svc.url && (svc.secret.empty() || svc.secret == storedSecret) &&
        (callback.empty() || callback == external::CallbackURLFromOptions(row->OptionsJSON))) {
      continue;
    }
    if (!row || base::TrimSpace(row->URL).empty() || force) {
      std::string options = row ? row->OptionsJSON : "{}";
      if (!callback.empty()) {
        if (auto opts = external::WithCallbackURL(options, callback)) {
          options = *opts;
        } else {
          externalLog().Warn("external service options are not an object; the callback URL was not applied",
                     {{"name", svc.name}, {"err", opts.error()}});
        }
      }
      std::string sealed = row ? row->SecretEnc : "";
      if (!svc.secret.empty()) {
        auto s = box.Seal(svc.secret);
        if (!s) {
          externalLog().Warn("seed external_services row", {{"name", svc.name}, {"err", s.error()}});
          continue;
        }
        sealed = *s;
      }
      bool on = !svc.url.empty();
      if (auto st = store.UpsertExternalService(ctx, svc.name, on, svc.url, sealed, options, std::nullopt,
                                                on ? "unknown" : "unconfigured");
          !st) {
        externalLog().Warn("seed external_services row", {{"name", svc.name}, {"err", st.error()}});
        continue;
      }
      if (on || !callback.empty()) out.push_back(svc.name);
      continue;
    }
    externalLog().Info(
        "external service: the environment differs from the stored row; the stored row stands (tavmo settings "
        "reseed --external writes the environment's)",
        {{"name", svc.name}, {"stored_enabled", row->Enabled}, {"stored_url", row->URL}, {"env_url", svc.url}});
  }
  for (const auto& name : seedInternalURLs(ctx, store, force, cfg))
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  if (seedOnlyOfficeEditorLang(ctx, store, oo.EditorLang, force)) out.push_back("onlyoffice.editor_lang");
  return out;
}

base::Status checkDocumentServerAddress(const config::Config& cfg) {
  std::string_view url = base::TrimSpace(cfg.ExternalServices.OnlyOffice.URL);
  if (url.empty() || onlyoffice::FrameSource(url)) return base::Ok();
  return base::Fail(base::Errorf(
      "config: onlyoffice.url (TAVMO_ONLYOFFICE_URL) {} is not an address the editor can be loaded from: write a "
      "plain http or https address with a host and an optional path, without quotes, blanks, \";\", \",\", \"*\", "
      "user information, query or fragment",
      base::Quote(url)));
}

}  // namespace tavmo::server
