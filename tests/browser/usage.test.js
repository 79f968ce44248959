// The object store's usage page in Chromium: with sample daily reports in
// a local storage named in the usage settings, the 30-day view draws one
// point per day and states the cost; the settings' Usage form refuses an
// unknown provider in a sentence; a report storage that does not exist
// gives the hint; an instance without the settings says how to set it up;
// in English and in Turkish. Console errors are only the refusals provoked.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const SAMPLES = join(dirname(fileURLToPath(import.meta.url)), "..", "support", "usage_samples.py");
const refusals = (seen) => seen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l);

// Three days of reports ending two days ago, in a storage "reports".
async function withReports(srv) {
  const folder = join(srv.dir, "reports");
  mkdirSync(folder, { recursive: true });
  const start = new Date(Date.now() - 4 * 86400000).toISOString().slice(0, 10);
  execFileSync("python3", [SAMPLES, folder, "--prefix", "usage", "--from", start, "--days", "3", "--account", "42"]);
  const made = await call(srv, await session(srv), "POST", "/api/admin/storages", { name: "reports", driver: "local", config: { path: folder } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  return start;
}

const setting = (srv, key, value) => sql(srv, `INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('${key}', '${value}')`);

async function run(t, { name, locale, lang, texts }) {
  return onFreshServer(t, { name, locale }, async (page, srv, ctx, seen) => {
    if (lang !== "en") await speak(srv, lang);
    await withReports(srv);
    await intoAdministration(page, srv, "", texts.administration);

    // Not set up yet.
    await page.click(`.admin-nav a:has-text("${texts.section}")`);
    await page.waitForURL(`${srv.origin}/admin/usage`);
    await page.waitForSelector(".usage-off");
    assert.equal((await page.textContent(".usage-off")).trim(), texts.notSetUp);

    // The settings' Usage form: an unknown provider refused, then the
    // report storage named.
    await page.goto(`${srv.origin}/admin/settings`);
    const form = "form.settings-form.usage";
    await page.waitForSelector(form);
    await page.fill(`${form} input[name="usage.report_storage"]`, "reports");
    await page.fill(`${form} input[name="usage.prefix"]`, "usage");
    await page.fill(`${form} input[name="usage.account_id"]`, "42");
    await page.selectOption(`${form} select[name="usage.provider"]`, "b2");
    await page.fill(`${form} textarea[name="usage.pricing"]`, "[1]");
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector(`${form} .field-error, ${form} .banner`);
    assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key LIKE 'usage.%'"), "0", "nothing stored from a refused form");
    await page.fill(`${form} textarea[name="usage.pricing"]`, "");
    await page.click(`${form} button[type=submit]`);
    await eventuallySQL(srv, "SELECT value FROM settings WHERE setting_key = 'usage.report_storage'", "reports");

    // The 30-day view: one point per day, the cost and the buckets.
    await page.goto(`${srv.origin}/admin/usage`);
    await page.waitForSelector(".trend-chart");
    assert.equal(await page.locator(".trend-point").count(), 3);
    assert.match((await page.textContent(".usage-total")).trim(), texts.total);
    assert.equal(await page.locator(".usage-buckets tbody tr").count(), 2);
    assert.equal((await page.textContent(".usage-buckets tbody tr td")).trim(), "photos (us-west)");
    assert.ok((await page.textContent(".usage-notes")).includes(texts.defaultPrices));
    await page.screenshot({ path: join(ARTEFACTS, `usage-${lang}.png`), fullPage: true });

    // A report storage that does not exist: the hint.
    setting(srv, "usage.report_storage", "nope");
    await page.selectOption("select[name=range]", "7");
    await page.click("button[name=show]");
    await page.waitForSelector(".usage-hint");
    assert.equal((await page.textContent(".usage-hint")).trim(), texts.hint);
    await page.screenshot({ path: join(ARTEFACTS, `usage-hint-${lang}.png`) });
    assert.deepEqual(refusals(seen).filter((l) => l !== "400 /api/admin/settings"), ["502 /api/admin/usage"]);
  });
}

async function eventuallySQL(srv, q, want) {
  for (let i = 0; i < 100; i++) {
    if (sql(srv, q) === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(sql(srv, q), want);
}

describe("the usage page in a browser", () => {
  test("in English", (t) =>
    run(t, {
      name: "browser_usage",
      locale: "en-US",
      lang: "en",
      texts: {
        administration: "Administration",
        section: "Usage",
        notSetUp: "Usage reporting is not set up: name the report storage in Settings → Usage.",
        total: /^\$[\d.,]+ for 3 days$/,
        defaultPrices: "Prices are tavmo's defaults",
        hint: "The usage reports could not be read. Check Settings → Usage: the report storage must exist and be readable.",
      },
    }));
  test("in Turkish", (t) =>
    run(t, {
      name: "browser_usage_tr",
      locale: "tr-TR",
      lang: "tr",
      texts: {
        administration: "Yönetim",
        section: "Kullanım",
        notSetUp: "Kullanım raporlaması kurulmadı: rapor deposunu Ayarlar → Kullanım bölümünde belirtin.",
        total: /^3 gün için .*[\d,.]+/,
        defaultPrices: "Fiyatlar tavmo'nun varsayılanlarıdır",
        hint: "Kullanım raporları okunamadı. Ayarlar → Kullanım bölümünü denetleyin: rapor deposu var olmalı ve okunabilmelidir.",
      },
    }));
});
