// Who may encrypt, in Chromium: the administrator sets "ask an
// administrator" on Administration → Encryption; a second account asks
// about a folder in the file manager, is refused an empty reason under
// the field, and sends a request with one; the administrator's bell tells of
// it, and the administrator finds it in
// the requests list (the reason shown as text) and approves it; the
// person's bell tells of the approval. A key file's upload held back for
// want of an approval offers the same request from its row. In English
// and Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, account, asTenantAdmin, call, eventually, session, signIn, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const TEXTS = {
  "en-US": {
    lang: "en",
    title: "Encryption",
    approval: "Ask an administrator",
    saved: "The encryption policy is saved.",
    open: "Encryption",
    ask: "Ask for permission to encrypt",
    send: "Send the request",
    required: "Say why it must be encrypted.",
    sent: "Your request was sent. You will be told when an administrator decides.",
    waiting: "Waiting",
    approve: "Approve",
    approved: "The request of ann is approved.",
    granted: "The encryption of Secret was granted",
    asked: "Encryption is asked for Secret",
    allowed: "You may encrypt this folder.",
    upload: "Upload",
    held: "Ask an administrator for permission to encrypt here.",
    dialogTitle: "Encryption of Secret",
  },
  "tr-TR": {
    lang: "tr",
    title: "Şifreleme",
    approval: "Bir yöneticiye sorulsun",
    saved: "Şifreleme kuralı kaydedildi.",
    open: "Şifreleme",
    ask: "Şifrelemek için izin iste",
    send: "İsteği gönder",
    required: "Neden şifrelenmesi gerektiğini yazın.",
    sent: "İsteğiniz gönderildi. Bir yönetici karar verdiğinde size bildirilecek.",
    waiting: "Bekleyen",
    approve: "Onayla",
    approved: "ann kişisinin isteği onaylandı.",
    granted: "Secret için şifreleme kabul edildi",
    asked: "Secret için şifreleme isteniyor",
    allowed: "Bu klasörü şifreleyebilirsiniz.",
    upload: "Yükle",
    held: "Burada şifrelemek için bir yöneticiden izin isteyin.",
    dialogTitle: "Secret şifrelemesi",
  },
};

const text = async (page, selector) => ((await page.textContent(selector)) || "").trim();

for (const locale of ["en-US", "tr-TR"]) {
  const x = TEXTS[locale];
  describe(`encryption requests (${locale})`, () => {
    test("the policy, a request with its reason, the approval and the bell", (t) =>
      onFreshServer(t, { name: `browser_e2e_requests_${locale}`, locale, env: { TAVMO_NOTIFY_ENABLED: "1" }, dirs: ["Secret"] }, async (page, srv, ctx, seen) => {
        await account(srv, "ann@x.test", "ann-password-4242");
        await call(srv, await session(srv, "ann@x.test", "ann-password-4242"), "PATCH", "/api/auth/profile", { locale: x.lang, username: "ann" });
        if (x.lang === "tr") await speak(srv, "tr");

        // The administrator chooses "ask an administrator".
        await openDrive(page, srv, "/drive/local");
        await page.goto(`${srv.origin}/admin/encryption`);
        await page.waitForSelector(".encryption form.policy");
        assert.equal(await text(page, ".admin-main h1"), x.title);
        assert.equal(await page.$eval("input[name=policy]:checked", (e) => e.value), "permitted");
        await page.click(`.encryption label[data-policy=approval]`);
        assert.equal(await text(page, ".encryption label[data-policy=approval] strong"), x.approval);
        await page.click(".encryption button.save");
        await page.waitForSelector(".encryption form.policy .notice[role=status]");
        assert.equal(await text(page, ".encryption form.policy .notice[role=status]"), x.saved);
        assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'e2e.policy'"), "approval");
        assert.equal(await page.$(".encryption .tenants-ceiling"), null, "a single-tenant server has no ceilings");
        await page.screenshot({ path: join(ARTEFACTS, `e2e-policy-admin-${x.lang}.png`), fullPage: true });

        // ann asks, first without a reason.
        const other = await ctx.browser().newContext({ locale });
        try {
          const ann = await other.newPage();
          const annSeen = watch(ann, srv.origin);
          await ann.goto(`${srv.origin}/drive/local`);
          await ann.waitForSelector('input[name="password"]');
          assert.equal((await signIn(ann, "ann@x.test", "ann-password-4242")).status(), 200);
          await ann.waitForSelector(row("Secret"));
          // An upload of a folder key file is held back, and its row
          // offers the request for that folder.
          await ann.goto(`${srv.origin}/drive/local/Secret`);
          await ann.waitForSelector("[role=listbox]");
          const chooser = ann.waitForEvent("filechooser");
          await ann.click(`[role=toolbar] button:has-text('${x.upload}')`);
          await (await chooser).setFiles({ name: ".tavmo-e2e.json", mimeType: "application/json", buffer: Buffer.from('{"version":1}') });
          await ann.waitForSelector(".fm-uploads li.job button[name=ask_encrypt]");
          assert.equal(await text(ann, ".fm-uploads li.job .job-state"), x.held);
          assert.equal(await text(ann, ".fm-uploads li.job button[name=ask_encrypt]"), x.ask);
          await ann.screenshot({ path: join(ARTEFACTS, `e2e-upload-held-${x.lang}.png`) });
          await ann.click(".fm-uploads li.job button[name=ask_encrypt]");
          await ann.waitForSelector(".e2e-ask");
          assert.equal(await text(ann, ".dialog h2, [role=dialog] h2"), x.dialogTitle);
          assert.equal(await text(ann, ".e2e-ask h3"), x.ask);
          await ann.click(".e2e-ask button[name=send]");
          await ann.waitForSelector("#e2e-reason-error");
          assert.equal(await text(ann, "#e2e-reason-error"), x.required);
          assert.equal(sql(srv, "SELECT count(*) FROM e2e_requests"), "0");
          await ann.fill(".e2e-ask textarea[name=reason]", "<b>contracts</b> of the year");
          await ann.keyboard.press("Tab");
          await ann.click(".e2e-ask button[name=send]");
          await ann.waitForSelector(".e2e-answer[data-answer=sent]");
          assert.equal(await text(ann, ".e2e-answer[data-answer=sent]"), x.sent);
          await ann.screenshot({ path: join(ARTEFACTS, `e2e-request-sent-${x.lang}.png`) });
          await ann.keyboard.press("Escape");

          // The administrator's bell tells of the request.
          await eventually(() => sql(srv, "SELECT count(*) FROM notifications WHERE event = 'e2e.request_created'") !== "0", "the request's notice");
          await page.goto(`${srv.origin}/drive/local`);
          await eventually(async () => (await page.$(".bell-count")) !== null, "the administrator's unread count");
          await page.click(".bell-button");
          await page.waitForSelector(".bell-list li");
          const asked = await page.$$eval(".bell-title", (els) => els.map((e) => e.textContent.trim()));
          assert.deepEqual(asked, [x.asked]);
          await page.keyboard.press("Escape");

          // The administrator approves it from the list.
          await page.goto(`${srv.origin}/admin/encryption`);
          await page.waitForSelector(".encryption .requests tbody tr");
          const id = sql(srv, "SELECT id FROM e2e_requests");
          const line = `.encryption .requests tr[data-id="${id}"]`;
          assert.equal(await text(page, `${line} .person`), "ann");
          assert.equal(await text(page, `${line} .folder`), "local://Secret");
          assert.equal(await text(page, `${line} .reason`), "<b>contracts</b> of the year", "the reason is text, not markup");
          assert.equal(await page.$(`${line} .reason b`), null);
          assert.equal(await text(page, `${line} .status`), x.waiting);
          await page.screenshot({ path: join(ARTEFACTS, `e2e-requests-list-${x.lang}.png`), fullPage: true });
          await page.click(`${line} button[name=approve]`);
          await page.waitForSelector(".encryption .requests .notice[role=status]");
          assert.equal(await text(page, ".encryption .requests .notice[role=status]"), x.approved);
          assert.equal(sql(srv, `SELECT status FROM e2e_requests WHERE id = ${id}`), "approved");
          await page.waitForSelector(".encryption .requests .none");

          // ann's bell tells of the decision; the folder may be encrypted now.
          await eventually(() => sql(srv, "SELECT count(*) FROM notifications WHERE event = 'e2e.request_decided'") !== "0", "the decision's notice");
          await ann.reload();
          await eventually(async () => (await ann.$(".bell-count")) !== null, "ann's unread count");
          await ann.click(".bell-button");
          await ann.waitForSelector(".bell-list li");
          const titles = await ann.$$eval(".bell-title", (els) => els.map((e) => e.textContent.trim()));
          assert.equal(titles.length, 1, titles.join());
          assert.equal(titles[0], x.granted);
          assert.ok(!titles[0].includes("e2e."), `the bell speaks in words: ${titles[0]}`);
          await ann.screenshot({ path: join(ARTEFACTS, `e2e-request-bell-${x.lang}.png`) });
          await ann.keyboard.press("Escape");
          await ann.goto(`${srv.origin}/drive/local`);
          await ann.waitForSelector(row("Secret"));
          await ann.click(row("Secret"));
          assert.equal(await text(ann, "[role=toolbar] button[name=encryption]"), x.open);
          await ann.click("[role=toolbar] button[name=encryption]");
          await ann.waitForSelector(".e2e-answer[data-answer=allowed]");
          assert.equal(await text(ann, ".e2e-answer[data-answer=allowed]"), x.allowed);
          assert.deepEqual(annSeen.errors, []);
          // The one refused request is the held-back upload.
          assert.deepEqual(annSeen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l), ["403 /api/files/manager"]);
        } finally {
          await other.close();
        }
        assert.deepEqual(seen.console, []);
      }));
  });
}

describe("encryption on a multi-tenant server", () => {
  test("the platform operator switches a tenant off; its administrator sees why and no tenant list", (t) =>
    onFreshServer(t, { name: "browser_e2e_tenants", env: { TAVMO_MULTI_TENANT: "true" } }, async (page, srv, ctx, seen) => {
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const { tenant } = await asTenantAdmin(srv, other);
        await openDrive(page, srv, "/drive/local");
        await page.goto(`${srv.origin}/admin/encryption`);
        await page.waitForSelector(".encryption .tenants-ceiling tr[data-slug=acme]");
        const acme = ".encryption .tenants-ceiling tr[data-slug=acme]";
        assert.ok((await text(page, ".encryption .scope")).startsWith("This policy applies to the tenant"), await text(page, ".encryption .scope"));
        assert.equal(await page.isChecked(`${acme} input[name=e2e_allowed]`), true);
        await page.click(`${acme} input[name=e2e_allowed]`);
        await eventually(async () => (await text(page, `${acme} label span`)) === "Switched off", "the ceiling switched off");
        assert.equal(sql(srv, `SELECT e2e_allowed FROM providers WHERE id = ${tenant}`), "0");
        await page.screenshot({ path: join(ARTEFACTS, "e2e-tenants.png"), fullPage: true });

        const boss = await other.newPage();
        const bossSeen = watch(boss, srv.origin);
        await boss.goto(`${srv.origin}/admin/encryption`);
        await boss.waitForSelector(".encryption form.policy");
        assert.equal(await text(boss, ".encryption .scope"), "This policy applies to the tenant Acme.");
        assert.equal(await text(boss, ".encryption .ceiling-off"),
          "The platform operator has turned encryption off for this tenant, so nobody here can encrypt, whatever the policy says.");
        assert.equal(await boss.$(".encryption .tenants-ceiling"), null);
        await boss.click(".encryption label[data-policy=admins]");
        await boss.click(".encryption button.save");
        await boss.waitForSelector(".encryption form.policy .notice[role=status]");
        assert.equal(sql(srv, `SELECT e2e_policy FROM providers WHERE id = ${tenant}`), "admins");
        await boss.screenshot({ path: join(ARTEFACTS, "e2e-tenant-admin.png"), fullPage: true });
        assert.deepEqual(bossSeen.console, []);
        assert.deepEqual(bossSeen.errors, []);
      } finally {
        await other.close();
      }
      assert.deepEqual(seen.console, []);
    }));
});
