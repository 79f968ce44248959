// Push notifications in Chromium: the person's page says whether this
// browser shows them, lists the person's devices with the one added (keys
// made by the browser's own WebCrypto, an endpoint that never resolves),
// sends a test push that says how many devices failed, removes a device
// and, for the platform's administrator, makes a new push key that
// forgets every device after the question. A headless browser has no
// push service: switching it on says so in a sentence. A server without a
// secret key says push is unavailable, and an API key may not read the
// devices; in Turkish too.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, session, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const KEY = "browser push test secret key 0123456789";

const TEXTS = {
  "en-US": {
    menu: "Notifications",
    off: "This browser does not show notifications from this server yet.",
    none: "No browser or device of yours receives push notifications.",
    enable: "Turn on notifications here",
    noService: "This browser could not sign up with its push service:",
    test: "Send a test notification",
    failed: "The test notification reached 0 of your devices; 1 could not be reached.",
    never: "Never",
    remove: "Remove Laptop",
    removed: "Laptop no longer receives notifications.",
    keyState: (n) => `devices signed up with it: ${n}.`,
    rotate: "Make a new key",
    ask: "A new key ends every device's sign-up (2 now): each person turns notifications on again in their browser. Go on?",
    rotated: "A new push key is in use; devices forgotten: 2.",
    noKey: "Push notifications need a secret key on this server; its administrator can set one.",
  },
  "tr-TR": {
    menu: "Bildirimler",
    off: "Bu tarayıcı henüz bu sunucunun bildirimlerini göstermiyor.",
    none: "Anlık bildirim alan bir tarayıcınız ya da cihazınız yok.",
    enable: "Bildirimleri burada aç",
    noService: "Bu tarayıcı bildirim hizmetine kaydolamadı:",
    test: "Deneme bildirimi gönder",
    failed: "Deneme bildirimi cihazlarınızdan 0 tanesine ulaştı; 1 tanesine ulaşılamadı.",
    never: "Hiç",
    remove: "Laptop cihazını kaldır",
    removed: "Laptop artık bildirim almıyor.",
    keyState: (n) => `bu anahtarla kayıtlı cihaz sayısı: ${n}.`,
    rotate: "Yeni anahtar oluştur",
    ask: "Yeni anahtar tüm cihazların kaydını sona erdirir (şu an 2): herkes tarayıcısında bildirimleri yeniden açar. Devam edilsin mi?",
    rotated: "Yeni bildirim anahtarı kullanımda; unutulan cihaz sayısı: 2.",
    noKey: "Anlık bildirimler için bu sunucuda bir gizli anahtar gerekir; yöneticisi bir tane ayarlayabilir.",
  },
};

// A device signed up through the page's own session, with keys the
// browser makes: a P-256 point and 16 random bytes.
function addDevice(page, endpoint, label) {
  return page.evaluate(
    async ([endpoint, label]) => {
      const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
      const pair = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
      const point = await crypto.subtle.exportKey("raw", pair.publicKey);
      const keys = { p256dh: b64(point), auth: b64(crypto.getRandomValues(new Uint8Array(16))) };
      const r = await fetch("/api/notifications/push/subscriptions", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ endpoint, keys, label }),
      });
      return { status: r.status, body: await r.json() };
    },
    [endpoint, label],
  );
}

const rows = (page) => page.$$eval(".push tbody tr", (trs) => trs.map((r) => [...r.children].slice(0, 4).map((c) => c.textContent.trim())));

for (const locale of ["en-US", "tr-TR"]) {
  const x = TEXTS[locale];
  describe(`push notifications (${locale})`, () => {
    test("this browser, the devices, a test push, removing and a new key", (t) =>
      onFreshServer(t, { name: `browser_push_${locale}`, locale, env: { TAVMO_SECRET_KEY: KEY, TAVMO_PUSH_HOSTS: "*" } }, async (page, srv, ctx, seen) => {
        if (locale === "tr-TR") await speak(srv, "tr");
        await ctx.grantPermissions(["notifications"], { origin: srv.origin });
        await openDrive(page, srv, "/drive/local");
        await page.click("button.who");
        await page.click(`[role=menu] a:has-text("${x.menu}")`);
        await page.waitForURL(`${srv.origin}/admin/notifications`);
        await page.waitForSelector(".push .panel");
        assert.equal((await page.textContent(".push .panel p")).trim(), x.off);
        assert.equal((await page.textContent(".push .panel:nth-of-type(2) .notice")).trim(), x.none);
        await page.waitForFunction((want) => document.querySelector(".push-key p")?.textContent.trim().endsWith(want), x.keyState(0));

        // No push service in a headless browser: a sentence, not a code.
        await page.click(`button:has-text("${x.enable}")`);
        await page.waitForSelector(".push .banner");
        assert.ok((await page.textContent(".push .banner")).trim().startsWith(x.noService), await page.textContent(".push .banner"));

        const added = await addDevice(page, "https://push.invalid/laptop", "Laptop");
        assert.equal(added.status, 201, JSON.stringify(added.body));
        assert.equal(added.body.endpoint, undefined, "the endpoint is never answered");
        await page.reload();
        await page.waitForSelector(".push tbody tr");
        const [row] = await rows(page);
        assert.deepEqual([row[0], row[1], row[3]], ["Laptop", "push.invalid", x.never]);
        await page.waitForFunction((want) => document.querySelector(".push-key p")?.textContent.trim().endsWith(want), x.keyState(1));

        await page.click(`button:has-text("${x.test}")`);
        await page.waitForSelector(".push .notice[role=status]");
        assert.equal((await page.textContent(".push .notice[role=status]")).trim(), x.failed);

        await page.click(`button[aria-label="${x.remove}"]`);
        await page.waitForSelector(`.push .notice[role=status]:has-text("${x.removed}")`);
        // The notice may come before the list is read again: wait for the list.
        await page.waitForFunction(() => document.querySelectorAll(".push tbody tr").length === 0);
        assert.deepEqual(await rows(page), []);

        for (const name of ["Phone", "Tablet"]) assert.equal((await addDevice(page, `https://push.invalid/${name}`, name)).status, 201);
        await page.reload();
        await page.waitForSelector(".push tbody tr:nth-child(2)");
        await page.setViewportSize({ width: 390, height: 844 });
        await page.screenshot({ path: join(ARTEFACTS, `push-${locale}.png`), fullPage: true });
        await page.click(`.push-key button:has-text("${x.rotate}")`);
        assert.equal((await page.textContent("[role=dialog] p")).trim(), x.ask);
        await page.keyboard.press("Enter");
        await page.waitForSelector(`.push .notice[role=status]:has-text("${x.rotated}")`);
        assert.deepEqual(await rows(page), []);
        // The key's line follows the new key's own answer.
        await page.waitForFunction((want) => document.querySelector(".push-key p")?.textContent.trim().endsWith(want), x.keyState(0));
        // The one line Chromium itself prints when a browser context of the
        // test (incognito to it) asks for a push subscription.
        const ours = seen.console.filter((l) => !l.startsWith("Chrome currently does not support the Push API in incognito mode"));
        assert.deepEqual(ours, [], "console errors");
      }));
  });
}

describe("push notifications without a secret key", () => {
  test("the page says why push is unavailable; an API key may not read the devices", (t) =>
    onFreshServer(t, { name: "browser_push_nokey", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openDrive(page, srv, "/drive/local");
      await page.goto(`${srv.origin}/admin/notifications`);
      await page.waitForSelector(".push .push-off");
      assert.equal((await page.textContent(".push .push-off")).trim(), TEXTS["tr-TR"].noKey);
      assert.equal(await page.$(`button:has-text("${TEXTS["tr-TR"].enable}")`), null, "nothing to switch on");
      assert.equal(await page.$(".push-key"), null, "no key to show or replace");
      await page.screenshot({ path: join(ARTEFACTS, "push-nokey-tr.png") });

      const made = await call(srv, await session(srv), "POST", "/api/tokens", { label: "Build agent", scopes: "read,write" });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      const r = await fetch(`${srv.origin}/api/notifications/push`, { headers: { Authorization: `Bearer ${made.body.token}` } });
      assert.equal(r.status, 403);
      assert.equal((await r.json()).error, "session_required");
      assert.deepEqual(seen.console, [], "console errors");
    }));
});
