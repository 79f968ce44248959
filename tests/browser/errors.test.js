// Refusals in sentences: a rename onto a taken name shows the server's
// sentence naming it (in English and Turkish), and a server that went away
// shows that it cannot be reached and comes back by itself.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const SEED = { env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" }, files: { "Photos/photo1.jpg": "one", "Photos/photo2.jpg": "two" } };

describe("errors in sentences", () => {
  for (const [locale, lang, sentence] of [
    ["en-US", "en", "A file or folder named photo1.jpg already exists here."],
    ["tr-TR", "tr", "Burada photo1.jpg adlı bir dosya ya da klasör zaten var."],
  ]) {
    test(`a rename onto a taken name (${lang})`, (t) =>
      onFreshServer(t, { name: `browser_clash_${lang}`, locale, ...SEED }, async (page, srv, ctx, seen) => {
        if (lang !== "en") await speak(srv, lang);
        await openDrive(page, srv, "/drive/Files/Photos");
        await page.click(row("photo2.jpg"));
        await page.keyboard.press("F2");
        await page.fill("[role=dialog] input", "photo1.jpg");
        const answer = page.waitForResponse((r) => r.url().includes("q=rename"));
        await page.keyboard.press("Enter");
        const body = await (await answer).json();
        assert.equal(body.error, "name_taken");
        await page.waitForSelector("[role=dialog] .error");
        assert.equal((await page.textContent("[role=dialog] .error")).trim(), sentence);
        assert.equal(body.message, sentence);
        await page.screenshot({ path: join(ARTEFACTS, `errors-clash-${lang}.png`) });
        // The only console line is the refusal itself.
        assert.deepEqual(seen.console.filter((l) => !/status of 409/.test(l)), []);
      }));
  }

  test("a server that went away, and came back", (t) =>
    onFreshServer(t, { name: "browser_gone", ...SEED }, async (page, srv) => {
      await openDrive(page, srv, "/drive/Files/Photos");
      await srv.halt();
      await page.click("button:has-text('Refresh')");
      await page.waitForSelector(".banner");
      assert.equal((await page.textContent(".banner")).trim(), "Cannot reach the server. Retrying…");
      await page.screenshot({ path: join(ARTEFACTS, "errors-offline.png") });
      // The same executable on the same port and data comes back; the page
      // finds it again without a reload.
      await srv.restart();
      await eventually(async () => (await page.locator(".banner").count()) === 0, "the banner gone", 20000);
      await page.waitForSelector(row("photo1.jpg"));
    }));
});
