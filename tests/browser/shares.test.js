// Share links and file requests as their visitors see them, signed out:
// a shared file downloads its bytes unchanged, a shared folder opens its
// subfolders at their own addresses, a PIN is asked and a wrong one said
// so, an expired link says so, and a file request takes two files into the
// folder on disk; under a base path and on a 390-pixel screen.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, eventually, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const PHONE = { width: 390, height: 844 };

async function share(srv, prefix, token, body) {
  const r = await call(srv, token, "POST", `${prefix}/api/files/share`, body);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.token;
}

for (const prefix of ["", "/files"]) {
  describe(`shares and file requests${prefix ? " under a base path" : ""}`, () => {
    const report = randomBytes(700 * 1024);
    test("a file share, a folder share, a PIN, an expired link and a file request", (t) =>
      onFreshServer(t, {
        name: `browser_shares${prefix.replace("/", "_")}`,
        env: { TAVMO_DEFAULT_STORAGE_NAME: "Files", ...(prefix ? { TAVMO_BASE_PATH: prefix } : {}) },
        viewport: PHONE,
        dirs: ["Inbox"],
        files: { "report.bin": report, "Trip/day1.txt": "first day", "Trip/Photos/beach.jpg": "sand", "secret.txt": "hidden words", "old.txt": "old" },
      }, async (page, srv, ctx, seen) => {
        const signIn = await call(srv, "", "POST", `${prefix}/api/auth/login`, { email: srv.email, password: srv.password });
        assert.equal(signIn.status, 200, JSON.stringify(signIn.body));
        const admin = signIn.body.token;
        const fileKey = await share(srv, prefix, admin, { path: "Files://report.bin" });
        const folderKey = await share(srv, prefix, admin, { path: "Files://Trip" });
        const pinKey = await share(srv, prefix, admin, { path: "Files://secret.txt", pin: "4321" });
        const oldKey = await share(srv, prefix, admin, { path: "Files://old.txt" });
        sql(srv, `UPDATE shares SET expires_at = '2001-01-01 00:00:00' WHERE token = '${oldKey}'`);
        const dropKey = await share(srv, prefix, admin, { path: "Files://Inbox", kind: "drop" });
        const at = (kind, key, rest = "") => `${srv.origin}${prefix}/${kind}/${key}${rest}`;

        // The visitor was never signed in.
        assert.deepEqual(await ctx.cookies(), []);

        // A shared file: its name, size and a download of the same bytes.
        await page.goto(at("s", fileKey));
        await page.waitForSelector(".shared-file");
        assert.equal((await page.textContent("h1")).trim(), "report.bin");
        assert.match(await page.textContent(".shared-file"), /700\.0 KB/);
        await page.screenshot({ path: join(ARTEFACTS, `shares-file${prefix.replace("/", "-")}.png`), fullPage: true });
        const download = page.waitForEvent("download");
        await page.click("a:has-text('Download')");
        const got = await download;
        assert.equal(got.suggestedFilename(), "report.bin");
        assert.ok(readFileSync(await got.path()).equals(report), "identical bytes");

        // A shared folder: its rows, a subfolder at its own address, the ZIP.
        await page.goto(at("s", folderKey));
        await page.waitForSelector(".shared-rows");
        assert.deepEqual(await page.$$eval(".shared-row .fm-name", (els) => els.map((e) => e.textContent.trim())), ["Photos", "day1.txt"]);
        assert.ok(await page.$(`a[href$="/s/${folderKey}?zip=1"]:has-text("Download all (ZIP)")`));
        await page.click(".shared-row:has-text('Photos')");
        await page.waitForURL(at("s", folderKey, "/Photos"));
        await page.waitForSelector(".shared-row:has-text('beach.jpg')");
        await page.screenshot({ path: join(ARTEFACTS, `shares-folder${prefix.replace("/", "-")}.png`), fullPage: true });
        // That address opened afresh shows the same folder.
        await page.reload();
        await page.waitForSelector(".shared-row:has-text('beach.jpg')");
        assert.deepEqual(await page.$$eval(".crumbs a", (as) => as.map((a) => a.textContent.trim())), ["Trip", "Photos"]);
        await page.goBack();
        await page.waitForSelector(".shared-row:has-text('day1.txt')");

        // A PIN: wrong, then right.
        await page.goto(at("s", pinKey));
        await page.waitForSelector("form.pin input");
        await page.fill("form.pin input", "1111");
        await page.click("form.pin button");
        await page.waitForSelector("form.pin .error");
        assert.equal((await page.textContent("form.pin .error")).trim(), "Wrong PIN - try again.");
        await page.screenshot({ path: join(ARTEFACTS, `shares-pin${prefix.replace("/", "-")}.png`), fullPage: true });
        await page.fill("form.pin input", "4321");
        await page.click("form.pin button");
        await page.waitForSelector(".shared-file");
        assert.equal((await page.textContent("h1")).trim(), "secret.txt");
        await eventually(async () => (await page.textContent("pre.fm-preview").catch(() => "")).includes("hidden words"), "the text preview");

        // An expired link and an unknown one say so.
        await page.goto(at("s", oldKey));
        await page.waitForSelector("[role=alert]");
        assert.equal((await page.textContent("[role=alert]")).trim(), "This link has expired.");
        await page.goto(at("s", "0123456789abcdef0123456789abcdef"));
        await page.waitForSelector("[role=alert]");
        assert.equal((await page.textContent("[role=alert]")).trim(), "This was not found. It may have been moved or deleted.");

        // A file request: two files, a note, the thanks, the files on disk.
        await page.goto(at("d", dropKey));
        await page.waitForSelector("input[type=file]");
        assert.match(await page.textContent(".hint"), /Up to 20 files · at most 500 MB each/);
        await page.setInputFiles("input[type=file]", [
          { name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("alpha") },
          { name: "b.txt", mimeType: "text/plain", buffer: Buffer.from("bravo") },
        ]);
        assert.equal(await page.locator(".picked li").count(), 2);
        assert.equal(await page.locator(".picked [role=progressbar]").count(), 2);
        await page.fill("textarea", "for the trip");
        await page.screenshot({ path: join(ARTEFACTS, `shares-drop${prefix.replace("/", "-")}.png`), fullPage: true });
        await page.click("button[type=submit]");
        await page.waitForSelector(".thanks");
        assert.equal((await page.textContent(".thanks .lead")).trim(), "Thank you! 2 files were sent.");
        const inbox = join(srv.files, "Inbox");
        const [folder] = readdirSync(inbox);
        assert.deepEqual(readdirSync(join(inbox, folder)).sort(), ["NOT.txt", "a.txt", "b.txt"]);
        assert.match(readFileSync(join(inbox, folder, "NOT.txt"), "utf8"), /for the trip/);
        assert.equal(readFileSync(join(inbox, folder, "b.txt"), "utf8"), "bravo");

        // Nothing was asked of the sign-in side, and nothing refused but the
        // wrong PIN, the expired and the unknown link.
        const unprovoked = seen.console.filter((l) => !/status of (401|404|410)/.test(l));
        assert.deepEqual(unprovoked, []);
      }));
  });
}

// The page a visitor gets without the browser application (a link opened
// with ?nojs=1): the PIN form the server draws, in English and Turkish, a
// wrong PIN said so, the right one typed and sent with the keyboard, and
// the file itself; on a 390-pixel screen, with nothing on the console.
describe("the server-drawn PIN page", () => {
  test("asks for the PIN in both languages and hands over the file", (t) =>
    onFreshServer(t, {
      name: "browser_shares_pin_page",
      env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" },
      viewport: PHONE,
      files: { "secret.txt": "hidden words" },
    }, async (page, srv, ctx, seen) => {
      const signIn = await call(srv, "", "POST", "/api/auth/login", { email: srv.email, password: srv.password });
      assert.equal(signIn.status, 200, JSON.stringify(signIn.body));
      const key = await share(srv, "", signIn.body.token, { path: "Files://secret.txt", pin: "4321" });
      const at = (query) => `${srv.origin}/s/${key}?nojs=1${query}`;
      assert.deepEqual(await ctx.cookies(), []);

      for (const [lang, heading, button] of [
        ["en", "This share is PIN-protected", "Unlock"],
        ["tr", "Bu paylaşım PIN ile korunuyor", null],
      ]) {
        await page.goto(at(lang === "en" ? "" : "&lang=tr"));
        await page.waitForSelector("form.card input[name=pin]");
        assert.equal(await page.getAttribute("html", "lang"), lang);
        assert.equal(await page.getAttribute("html", "dir"), "ltr");
        assert.equal((await page.textContent("h1")).trim(), heading);
        if (button) assert.equal((await page.textContent("form.card button")).trim(), button);
        assert.ok(await page.$("footer .powered"), "the powered-by line");
        // The card fits the narrow screen.
        const box = await page.locator("form.card").boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
        await page.screenshot({ path: join(ARTEFACTS, `shares-pin-page-${lang}.png`), fullPage: true });
      }

      // A wrong PIN is said so on the same page; the field keeps the focus.
      await page.goto(at(""));
      await page.waitForSelector("input[name=pin]:focus");
      await page.keyboard.type("1111");
      await page.keyboard.press("Enter");
      await page.waitForSelector("[role=alert]");
      assert.match((await page.textContent("[role=alert]")).trim(), /PIN/);
      await page.screenshot({ path: join(ARTEFACTS, "shares-pin-page-wrong.png"), fullPage: true });

      // The right PIN: the unlocked card, then the file.
      const download = page.waitForEvent("download");
      await page.fill("input[name=pin]", "4321");
      await page.keyboard.press("Enter");
      const got = await download;
      assert.equal(got.suggestedFilename(), "secret.txt");
      assert.equal(readFileSync(await got.path(), "utf8"), "hidden words");
      // Nothing but the refused PIN reached the console.
      assert.deepEqual(seen.console.filter((l) => !/status of 401/.test(l)), []);
    }));
});
