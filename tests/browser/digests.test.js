// The mail digest policy in Chromium: a fresh server says nothing is
// saved and every event goes out at once; a wait out of bounds is refused
// under its field and stores nothing; a wait of five minutes with no file
// event urgent is saved from the keyboard and read back after a reload;
// the default brings every event back while the wait stays; in Turkish
// too, at 390 px.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, session, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const TEXTS = {
  "en-US": {
    title: "Mail digests",
    unsaved: "Nothing is saved yet: the defaults below apply.",
    scope: "This policy applies to the whole server.",
    refused: "Choose a wait between 1 and 15 minutes.",
    none: "No event",
    saved: "The digest policy is saved.",
    back: "Back to the default (every event at once)",
    defaulted: "Every event is mailed at once again, as by default.",
    uploaded: "A file was uploaded",
  },
  "tr-TR": {
    title: "E-posta özetleri",
    unsaved: "Henüz bir şey kaydedilmedi: aşağıdaki varsayılanlar geçerli.",
    scope: "Bu kural tüm sunucu için geçerlidir.",
    refused: "1 ile 15 dakika arasında bir süre seçin.",
    none: "Hiçbir olay",
    saved: "Özet kuralı kaydedildi.",
    back: "Varsayılana dön (tüm olaylar hemen)",
    defaulted: "Varsayılandaki gibi tüm olaylar yine hemen gönderiliyor.",
    uploaded: "Bir dosya yüklendi",
  },
};

const checked = (page, group) =>
  page.$$eval(`fieldset[data-group=${group}] input[type=checkbox]`, (boxes) => boxes.map((b) => b.checked));

for (const locale of ["en-US", "tr-TR"]) {
  const x = TEXTS[locale];
  describe(`mail digests (${locale})`, () => {
    test("the defaults, a refused wait, a saved policy and the default again", (t) =>
      onFreshServer(t, { name: `browser_digests_${locale}`, locale, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
        if (locale === "tr-TR") await speak(srv, "tr");
        await openDrive(page, srv, "/drive/local");
        await page.goto(`${srv.origin}/admin/digests`);
        await page.waitForSelector(".digests form");
        assert.equal((await page.textContent("h1")).trim(), x.title);
        assert.equal((await page.textContent(".digests .scope")).trim(), x.scope);
        assert.equal((await page.textContent(".digests .notice")).trim(), x.unsaved);
        assert.equal(await page.inputValue("input[name=window_minutes]"), "1");
        const files = await checked(page, "files");
        const admin = await checked(page, "admin");
        assert.equal(files.length + admin.length, 43, "every known event is listed");
        assert.equal(admin.length, 25);
        assert.ok([...files, ...admin].every(Boolean), "every event is urgent by default");
        assert.ok(await page.$(`fieldset[data-group=files] label:has-text("${x.uploaded}")`), "events are named in words");

        await page.fill("input[name=window_minutes]", "16");
        await page.click("button.save");
        await page.waitForSelector(".field-error");
        assert.equal((await page.textContent(".field-error")).trim(), x.refused);
        assert.equal(await page.getAttribute("input[name=window_minutes]", "aria-invalid"), "true");
        const token = await session(srv);
        assert.equal((await call(srv, token, "GET", "/api/admin/notifications/digest")).body.saved, false, "nothing stored");

        await page.fill("input[name=window_minutes]", "5");
        await page.click(`fieldset[data-group=files] button:has-text("${x.none}")`);
        await page.focus("input[name=window_minutes]");
        await page.keyboard.press("Enter");
        await page.waitForSelector(`.digests .notice[role=status]:has-text("${x.saved}")`);
        const stored = (await call(srv, token, "GET", "/api/admin/notifications/digest")).body;
        assert.equal(stored.saved, true);
        assert.equal(stored.window_minutes, 5);
        assert.deepEqual(stored.urgent_events, stored.admin_events.filter((e) => stored.events.includes(e)));

        await page.reload();
        await page.waitForSelector(".digests form");
        assert.equal(await page.inputValue("input[name=window_minutes]"), "5");
        assert.ok((await checked(page, "files")).every((c) => !c));
        assert.ok((await checked(page, "admin")).every(Boolean));
        assert.equal(await page.$(`.digests .notice:has-text("${x.unsaved}")`), null);
        await page.screenshot({ path: join(ARTEFACTS, `digests-${locale}.png`), fullPage: true });

        await page.click(`button:has-text("${x.back}")`);
        await page.waitForSelector(`.digests .notice[role=status]:has-text("${x.defaulted}")`);
        assert.equal(await page.inputValue("input[name=window_minutes]"), "5", "the wait stays");
        assert.ok([...(await checked(page, "files")), ...(await checked(page, "admin"))].every(Boolean));
        // The browser notes the one refused save; nothing else.
        assert.deepEqual(seen.console.map((l) => l.replace(/127\.0\.0\.1:\d+/, "host")), [
          "Failed to load resource: the server responded with a status of 400 (Bad Request) http://host/api/admin/notifications/digest",
        ]);
      }));
  });
}
