// Quotas in Chromium: the administrator gives Bob 1 GB in his editor (a
// negative quota refused in a sentence, Recount showing the figure counted
// anew); Bob's account page shows the bar, "of 1 GB" and his storage's row,
// and the file manager's footer follows the quota; a delegated
// administrator trying the administrator's quota reads why not; the same in
// Turkish. Console errors are only the refusals provoked.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ROWS } from "./drive.js";
import { ARTEFACTS, account, call, intoAdministration, session, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

// The console's refusals as "status path".
const refusals = (seen) => seen.console.map((l) => /status of (\d+).*?(\/api\/\S+)/.exec(l)?.slice(1).join(" ") ?? l);

async function uploadAs(srv, token, name, bytes) {
  const form = new FormData();
  form.append("path", "local://");
  form.append("file[]", new Blob([Buffer.alloc(bytes, 7)]), name);
  const r = await fetch(`${srv.origin}/api/files/manager?q=upload`, { method: "POST", headers: { Cookie: `tavmo_session=${token}` }, body: form });
  assert.equal(r.status, 200, await r.text());
}

// A page of its own for a session token, watched for errors.
async function pageAs(ctxOf, srv, token) {
  const ctx = await ctxOf();
  await ctx.addCookies([{ name: "tavmo_session", value: token, url: srv.origin }]);
  const page = await ctx.newPage();
  return { ctx, page, seen: watch(page, srv.origin) };
}

const quotaPanel = ".quota-panel";

async function setQuota(page, amount, unit) {
  await page.fill(`${quotaPanel} input[name=quota_amount]`, amount);
  await page.selectOption(`${quotaPanel} select[name=quota_unit]`, unit);
  await page.click(`${quotaPanel} button[name=save_quota]`);
}

async function run(t, { name, locale, lang, texts }) {
  return onFreshServer(t, { name, locale }, async (page, srv, ctx, seen) => {
    if (lang !== "en") await speak(srv, lang);
    const admin = await session(srv);
    const made = await call(srv, admin, "POST", "/api/admin/users", { email: "bob@example.test", password: "correct-horse", locale: lang });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const bob = made.body.id;
    await account(srv, "dele@example.test");
    sql(srv, "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' FROM users WHERE email = 'dele@example.test'");
    const bobToken = await session(srv, "bob@example.test", "correct-horse");
    await uploadAs(srv, bobToken, "notes.bin", 3 * 1024 * 1024);

    // The administrator: a negative quota refused, then 1 GB, then a recount.
    await intoAdministration(page, srv, "", texts.administration);
    await page.goto(`${srv.origin}/admin/users/${bob}`);
    await page.waitForSelector(`${quotaPanel} .quota-used`);
    assert.equal((await page.textContent(`${quotaPanel} .quota-used`)).trim(), texts.unlimitedUsed);
    await setQuota(page, "-1", "GB");
    await page.waitForSelector(`.quota-panel .banner:text-is("${texts.negative}")`);
    assert.equal(sql(srv, `SELECT quota_bytes FROM users WHERE id = ${bob}`), "0");
    await setQuota(page, "1", "GB");
    await page.waitForSelector(`.quota-panel .notice:text-is("${texts.saved}")`);
    assert.equal(sql(srv, `SELECT quota_bytes FROM users WHERE id = ${bob}`), String(1024 ** 3));
    assert.equal((await page.textContent(`${quotaPanel} .quota-used`)).trim(), texts.used);
    sql(srv, `UPDATE users SET usage_bytes = 1 WHERE id = ${bob}`);
    await page.click(`${quotaPanel} button[name=recompute]`);
    await page.waitForSelector(`.quota-panel .notice:text-is("${texts.recounted}")`);
    await page.screenshot({ path: join(ARTEFACTS, `quota-editor-${lang}.png`) });
    assert.deepEqual(refusals(seen), [`400 /api/admin/users/${bob}/quota`]);

    // Bob: his account page and the file manager's footer.
    const b = await pageAs(() => ctx.browser().newContext({ locale }), srv, bobToken);
    try {
      await b.page.goto(`${srv.origin}/admin/account`);
      await b.page.waitForSelector(".storage-panel .quota-text");
      assert.equal((await b.page.textContent(".storage-panel .quota-text")).trim(), texts.account);
      assert.equal(await b.page.getAttribute(".storage-panel .quota-bar", "aria-valuenow"), "0");
      const cells = await b.page.$$eval(".storage-rows tbody tr td", (tds) => tds.map((td) => td.textContent.trim()));
      assert.deepEqual(cells, ["local", texts.size3, "1"]);
      await b.page.screenshot({ path: join(ARTEFACTS, `quota-account-${lang}.png`) });
      await b.page.goto(`${srv.origin}/drive/local`);
      await b.page.waitForSelector(ROWS.split(" ")[0]);
      await b.page.waitForSelector(`.fm-room:text-is("${texts.footer}")`);
      // The quota lifted: the footer tells the storage's free space instead.
      assert.equal((await call(srv, admin, "POST", `/api/admin/users/${bob}/quota`, { quota_bytes: 0 })).status, 200);
      await b.page.reload();
      await b.page.waitForSelector(".fm-room");
      assert.match((await b.page.textContent(".fm-room")).trim(), texts.free);
      await b.page.screenshot({ path: join(ARTEFACTS, `quota-footer-${lang}.png`) });
      assert.deepEqual(b.seen.errors, []);
      assert.deepEqual(refusals(b.seen), []);
    } finally {
      await b.ctx.close();
    }

    // A delegated administrator on the administrator's account.
    const d = await pageAs(() => ctx.browser().newContext({ locale }), srv, await session(srv, "dele@example.test", "correct-horse"));
    try {
      if (lang !== "en") assert.equal((await call(srv, await session(srv, "dele@example.test", "correct-horse"), "PATCH", "/api/auth/profile", { locale: lang })).status, 200);
      await d.page.goto(`${srv.origin}/admin/users/1`);
      await d.page.waitForSelector(quotaPanel);
      await setQuota(d.page, "5", "MB");
      await d.page.waitForSelector(`.quota-panel .banner:text-is("${texts.adminTarget}")`);
      assert.equal(sql(srv, "SELECT quota_bytes FROM users WHERE id = 1"), "0");
      await d.page.screenshot({ path: join(ARTEFACTS, `quota-delegated-${lang}.png`) });
      assert.deepEqual(d.seen.errors, []);
      assert.deepEqual(refusals(d.seen), ["403 /api/admin/users/1/quota"]);
    } finally {
      await d.ctx.close();
    }
  });
}

describe("quotas in a browser", () => {
  test("in English", (t) =>
    run(t, {
      name: "browser_quota",
      locale: "en-US",
      lang: "en",
      texts: {
        administration: "Administration",
        unlimitedUsed: "3 MB used, no limit",
        negative: "The quota cannot be negative.",
        saved: "The quota is saved.",
        used: "3 MB of 1 GB used",
        recounted: "Usage counted anew: 3 MB.",
        account: "3 MB of 1 GB used (0%)",
        size3: "3 MB",
        footer: "3 MB of 1 GB used",
        free: /^[\d.,]+ (B|KB|MB|GB|TB) free$/,
        adminTarget: "Only an administrator can change an administrator's account.",
      },
    }));

  test("in Turkish", (t) =>
    run(t, {
      name: "browser_quota_tr",
      locale: "tr-TR",
      lang: "tr",
      texts: {
        administration: "Yönetim",
        unlimitedUsed: "3 MB kullanılıyor, sınır yok",
        negative: "Kota eksi olamaz.",
        saved: "Kota kaydedildi.",
        used: "1 GB alanın 3 MB kadarı kullanılıyor",
        recounted: "Kullanım yeniden sayıldı: 3 MB.",
        account: "1 GB alanın 3 MB kadarı kullanılıyor (%0)",
        size3: "3 MB",
        footer: "1 GB alanın 3 MB kadarı kullanılıyor",
        free: /^[\d.,]+ (B|KB|MB|GB|TB) boş$/,
        adminTarget: "Bir yöneticinin hesabını yalnızca bir yönetici değiştirebilir.",
      },
    }));
});
