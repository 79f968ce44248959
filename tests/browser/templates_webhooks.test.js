// Mail templates and webhooks in Chromium, under a base path in English
// and at the root in Turkish, at 390 px. A template body that carries a
// script previews in a sandboxed frame without running it; two tabs that
// save the same template show the conflict in the second, whose reload
// brings the first tab's text and keeps its own beside it; a reset asks
// first; a test mail without mail set up says so. A webhook to an ftp
// address is refused under its address; one to a loopback receiver is
// tested and delivered, signed; its secret is removed and it is deleted.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const TEXTS = {
  "en-US": {
    source: "Changed for the server",
    builtIn: "Built-in",
    preview: "Preview",
    save: "Save",
    saved: "Saved as revision 2.",
    conflict: "Someone else changed this template",
    reload: "Reload the current text",
    reset: "Reset to default",
    resetDone: "The template is back to its default.",
    test: "Send me a test mail",
    noMail: "Mail is not set up on this server yet, so no test mail can be sent. Set up SMTP in Settings first.",
    add: "Add a webhook",
    addSubmit: "Add",
    scheme: "The address must start with http:// or https://.",
    added: "The webhook ops was added.",
    uploaded: "A file was uploaded",
    all: "All events",
    secretSet: "Secret set",
    noSecret: "No secret: deliveries are not signed",
    testBtn: "Test",
    delivered: "Delivered, answer 200",
    removeSecret: "Remove the secret",
    saveHook: "Save",
    del: "Delete",
    deleted: "The webhook ops was deleted.",
    none: "No webhook is set up yet.",
  },
  "tr-TR": {
    source: "Sunucu için değiştirildi",
    builtIn: "Yerleşik",
    preview: "Önizle",
    save: "Kaydet",
    saved: "2. sürüm olarak kaydedildi.",
    conflict: "Siz açtıktan sonra bu şablonu başka biri değiştirdi",
    reload: "Güncel metni yeniden yükle",
    reset: "Varsayılana döndür",
    resetDone: "Şablon varsayılanına döndü.",
    test: "Bana deneme e-postası gönder",
    noMail: null, // the server's own sentence, in Turkish
    add: "Web kancası ekle",
    addSubmit: "Ekle",
    scheme: "Adres http:// veya https:// ile başlamalıdır.",
    added: "ops web kancası eklendi.",
    uploaded: "Bir dosya yüklendi",
    all: "Tüm olaylar",
    secretSet: "Gizli anahtar ayarlı",
    noSecret: "Gizli anahtar yok: gönderimler imzalanmıyor",
    testBtn: "Dene",
    delivered: "Teslim edildi, yanıt 200",
    removeSecret: "Gizli anahtarı kaldır",
    saveHook: "Kaydet",
    del: "Sil",
    deleted: "ops web kancası silindi.",
    none: "Henüz kurulu bir web kancası yok.",
  },
};

const VARIANTS = [
  { locale: "en-US", base: "/files" },
  { locale: "tr-TR", base: "" },
];

// The administrator's session token, signed in under the base path.
async function signedIn(srv, base) {
  const r = await call(srv, "", "POST", `${base}/api/auth/login`, { email: srv.email, password: srv.password });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

// The browser's own lines for refusals the flows ask for; nothing else.
function onlyRefusals(seen, statuses) {
  const other = seen.console.filter((l) => !statuses.some((s) => l.includes(`status of ${s}`)));
  assert.deepEqual(other, [], "console errors");
}

// A loopback receiver that answers 200 and keeps each body with its
// signature header.
async function receiver() {
  const hits = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      hits.push({ body, signature: req.headers["x-tavmo-signature"] || "" });
      res.writeHead(200, { "Content-Length": "0" });
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { hits, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

for (const { locale, base } of VARIANTS) {
  const x = TEXTS[locale];
  const env = { TAVMO_SECRET_KEY: "browser-templates-webhooks-secret-key-0123", ...(base ? { TAVMO_BASE_PATH: base } : {}) };
  describe(`mail templates and webhooks (${locale}${base ? ", under " + base : ""})`, () => {
    test("a previewed script stays inert, two tabs conflict and the reload keeps both texts", (t) =>
      onFreshServer(t, { name: `browser_templates_${locale}`, env, locale, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
        if (locale === "tr-TR") await speak(srv, "tr");
        const token = await signedIn(srv, base);
        const api = `${base}/api/admin/templates/mail.share`;
        const seeded = await call(srv, token, "PUT", api, { body: "<p>Seed {{ item.name }}</p>", revision: 0 });
        assert.equal(seeded.status, 200, JSON.stringify(seeded.body));
        await openDrive(page, srv, "/drive/local", base);

        await page.goto(`${srv.origin}${base}/admin/templates`);
        await page.waitForSelector("tr[data-key='mail.share']");
        assert.equal((await page.textContent("tr[data-key='mail.share'] .source")).trim(), x.source);
        assert.equal((await page.textContent("tr[data-key='mail.share'] .revision")).trim(), "1");
        await page.fill(".templates input[name=q]", "zip");
        await eventually(async () => (await page.$$(".templates tbody tr")).length === 1, "the search");
        assert.ok(await page.$("tr[data-key='page.zip_wait']"));
        await page.fill(".templates input[name=q]", "");
        await page.click("tr[data-key='mail.share'] a");
        await page.waitForURL(`${srv.origin}${base}/admin/templates/mail.share`);
        await page.waitForSelector(".template-form textarea[name=body]");
        assert.equal(await page.inputValue("textarea[name=body]"), "<p>Seed {{ item.name }}</p>");

        // The preview frame runs nothing: no scripts, no same origin.
        await page.fill("textarea[name=body]", "<p>Hello {{ item.name }}</p><script>window.top.x=1</script>");
        await page.click(`button.preview:has-text("${x.preview}")`);
        await page.waitForSelector("iframe.preview-frame");
        assert.equal(await page.getAttribute("iframe.preview-frame", "sandbox"), "");
        const frame = await (await page.$("iframe.preview-frame")).contentFrame();
        await eventually(async () => (await frame.content()).includes("Hello"), "the preview's text");
        assert.equal(await page.evaluate(() => window.x), undefined, "the draft's script did not run");
        assert.ok(await page.$(".template-preview .removed"), "the preview says what was taken out");

        // A second tab opens the same revision; the first saves first.
        const other = await ctx.newPage();
        await other.goto(`${srv.origin}${base}/admin/templates/mail.share`);
        await other.waitForSelector(".template-form textarea[name=body]");
        await page.fill("textarea[name=body]", "<p>From the first tab</p>");
        await page.click(`button.save:has-text("${x.save}")`);
        await page.waitForSelector(`.template-editor .notice:has-text("${x.saved}")`);

        await other.fill("textarea[name=body]", "<p>From the second tab</p>");
        await other.click(`button.save:has-text("${x.save}")`);
        await other.waitForSelector(".template-editor .conflict");
        assert.ok((await other.textContent(".template-editor .conflict")).includes(x.conflict));
        await other.click(`button.reload:has-text("${x.reload}")`);
        await other.waitForSelector(".template-panes .kept");
        assert.equal(await other.inputValue("textarea[name=body]"), "<p>From the first tab</p>");
        assert.equal(await other.inputValue("textarea[name=kept_body]"), "<p>From the second tab</p>");
        await other.screenshot({ path: join(ARTEFACTS, `templates-conflict-${locale}.png`), fullPage: true });
        await other.close();

        // Without mail set up the test mail is refused in words.
        await page.click(`button.test-mail:has-text("${x.test}")`);
        await page.waitForSelector(".template-editor .mail-failed");
        const noMail = (await page.textContent(".template-editor .mail-failed")).trim();
        if (x.noMail) assert.equal(noMail, x.noMail);
        assert.ok(!/template_test|_/.test(noMail), `a sentence, not a code: ${noMail}`);

        // Reset asks first, then the built-in text applies.
        await page.click(`button.reset:has-text("${x.reset}")`);
        await page.waitForSelector("dialog[open] button.reset-submit");
        await page.click("dialog[open] button.reset-submit");
        await page.waitForSelector(`.template-editor .notice:has-text("${x.resetDone}")`);
        assert.notEqual(await page.inputValue("textarea[name=body]"), "<p>From the first tab</p>");
        assert.equal((await call(srv, token, "GET", api)).body.template.source, "default");
        await page.screenshot({ path: join(ARTEFACTS, `templates-editor-${locale}.png`), fullPage: true });
        onlyRefusals(seen, [409, 503]);
      }));

    test("a refused address, a delivered test, a removed secret and a deletion", (t) =>
      onFreshServer(
        t,
        { name: `browser_webhooks_${locale}`, env: { ...env, TAVMO_NOTIFY_ENABLED: "1", TAVMO_TEST_WEBHOOK_LOOPBACK: "1" }, locale, viewport: { width: 390, height: 844 } },
        async (page, srv, ctx, seen) => {
          const rx = await receiver();
          try {
            if (locale === "tr-TR") await speak(srv, "tr");
            await openDrive(page, srv, "/drive/local", base);
            await page.goto(`${srv.origin}${base}/admin/webhooks`);
            await page.waitForSelector(`.webhooks p:has-text("${x.none}")`);
            await page.click(`button.new-webhook:has-text("${x.add}")`);
            await page.waitForURL(`${srv.origin}${base}/admin/webhooks/new`);
            await page.fill("input[name=name]", "ops");
            await page.fill("input[name=url]", "ftp://x");
            await page.click(`button.save:has-text("${x.addSubmit}")`);
            await page.waitForSelector("#webhook-url-error");
            assert.equal((await page.textContent("#webhook-url-error")).trim(), x.scheme);
            assert.equal(await page.getAttribute("input[name=url]", "aria-invalid"), "true");
            await page.screenshot({ path: join(ARTEFACTS, `webhooks-refused-${locale}.png`), fullPage: true });

            await page.fill("input[name=url]", `http://127.0.0.1:${rx.port}/hook`);
            await page.uncheck("input[name=all_events]");
            await page.check(`label:has-text("${x.uploaded}") input`);
            await page.fill("input[name=secret]", "s3cret-hook");
            await page.focus("input[name=name]");
            await page.keyboard.press("Enter");
            await page.waitForURL(`${srv.origin}${base}/admin/webhooks`);
            await page.waitForSelector(`.webhooks .notice:has-text("${x.added}")`);
            const row = "tr[data-webhook=ops]";
            assert.equal((await page.textContent(`${row} .events`)).trim(), x.uploaded);
            assert.ok((await page.textContent(`${row} .state`)).includes(x.secretSet));

            await page.click(`${row} button.test:has-text("${x.testBtn}")`);
            await page.waitForSelector(`${row} .test-result:has-text("${x.delivered}")`);
            assert.equal(rx.hits.length, 1);
            const want = "sha256=" + createHmac("sha256", "s3cret-hook").update(rx.hits[0].body).digest("hex");
            assert.equal(rx.hits[0].signature, want, "signed like a real delivery");
            assert.equal(JSON.parse(rx.hits[0].body).event, "webhook_test");
            await page.screenshot({ path: join(ARTEFACTS, `webhooks-list-${locale}.png`), fullPage: true });

            await page.click(`${row} a`);
            await page.waitForSelector("input[name=remove_secret]");
            assert.equal(await page.inputValue("input[name=secret]"), "", "the secret is never shown");
            await page.check(`label:has-text("${x.removeSecret}") input`);
            await page.click(`button.save:has-text("${x.saveHook}")`);
            await page.waitForSelector(`${row} .state:has-text("${x.noSecret}")`);

            await page.click(`${row} button.delete`);
            await page.waitForSelector("dialog[open] button.delete-submit");
            await page.click("dialog[open] button.delete-submit");
            await page.waitForSelector(`.webhooks .notice:has-text("${x.deleted}")`);
            await page.waitForSelector(`.webhooks p:has-text("${x.none}")`);
            onlyRefusals(seen, [400]);
          } finally {
            await rx.close();
          }
        },
      ));
  });
}
