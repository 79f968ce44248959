// The signed-in person's links in Chromium: none at first and saying so,
// then a link and a file request made through the API listed with what
// they open, their PIN and their use, and a link deleted after the
// question, after which its address answers that it is gone; in Turkish too.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, call, session, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const cells = (page) =>
  page.$$eval(".links tbody tr", (rows) => rows.map((r) => [...r.children].slice(0, 6).map((c) => c.textContent.trim())));

for (const [locale, texts] of [
  ["en-US", { menu: "My links", none: "You have not shared anything by link yet.", link: "Link", drop: "File request", yes: "Yes", no: "No",
    used: "Downloads: 0", uploads: "Uploads: 0", del: "Delete the link to local/report.txt", ask: "Delete the link to local/report.txt? Its address stops working at once." }],
  ["tr-TR", { menu: "Bağlantılarım", none: "Henüz bağlantıyla hiçbir şey paylaşmadınız.", link: "Bağlantı", drop: "Dosya isteği", yes: "Evet", no: "Hayır",
    used: "İndirme: 0", uploads: "Yükleme: 0", del: "local/report.txt bağlantısını sil", ask: "local/report.txt bağlantısı silinsin mi? Adresi hemen çalışmaz olur." }],
]) {
  describe(`my links (${locale})`, () => {
    test("lists a link and a file request and deletes a link", (t) =>
      onFreshServer(t, { name: `browser_links_${locale}`, locale, dirs: ["Inbox"], files: { "report.txt": "the report" } }, async (page, srv) => {
        if (locale === "tr-TR") await speak(srv, "tr");
        await openDrive(page, srv, "/drive/local");
        await page.click("button.who");
        await page.click(`[role=menu] a:has-text("${texts.menu}")`);
        await page.waitForURL(`${srv.origin}/admin/shares`);
        await page.waitForSelector(".links .notice");
        assert.equal((await page.textContent(".links .notice")).trim(), texts.none);

        const token = await session(srv);
        const link = await call(srv, token, "POST", "/api/files/share", { path: "local://report.txt", pin: "4321" });
        assert.equal(link.status, 200, JSON.stringify(link.body));
        const drop = await call(srv, token, "POST", "/api/files/share", { path: "local://Inbox", kind: "drop" });
        assert.equal(drop.status, 200, JSON.stringify(drop.body));

        await page.reload();
        await page.waitForSelector(".links tbody tr");
        const rows = await cells(page);
        const byItem = Object.fromEntries(rows.map((r) => [r[0], r]));
        assert.deepEqual(byItem["local/report.txt"], ["local/report.txt", texts.link, `${srv.origin}/s/${link.body.token}`, texts.yes, byItem["local/report.txt"][4], texts.used]);
        assert.deepEqual(byItem["local/Inbox"], ["local/Inbox", texts.drop, `${srv.origin}/d/${drop.body.token}`, texts.no, byItem["local/Inbox"][4], texts.uploads]);
        await page.screenshot({ path: join(ARTEFACTS, `links-${locale}.png`) });

        assert.equal((await fetch(`${srv.origin}/api/public/s/${link.body.token}`)).status !== 404, true, "the link answers before");
        await page.click(`button[aria-label="${texts.del}"]`);
        assert.equal((await page.textContent("[role=dialog] p")).trim(), texts.ask);
        await page.click("[role=dialog] button[type=submit]");
        await page.waitForSelector(".links .notice");
        assert.deepEqual((await cells(page)).map((r) => r[0]), ["local/Inbox"]);
        // The server says a deleted link is gone for good.
        assert.equal((await fetch(`${srv.origin}/api/public/s/${link.body.token}`)).status, 410);
      }));
  });
}
