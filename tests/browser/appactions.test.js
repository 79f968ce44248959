// App actions in Chromium, with the convert test guest installed by the
// app tool on the stopped server's data folder: a.txt selected, "Convert"
// chosen from the Apps menu and run, its job followed in the transfers
// panel to "Done: a-convert.txt was added." and the new file in the
// listing; a guest that sleeps past its limit ends with the time-out
// sentence and the app's own refusal with "The app could not finish: …";
// a selection no action takes says so; the menu in Turkish. No console
// errors; screenshots kept.
import assert from "node:assert/strict";
import { join } from "node:path";
import { convertMissing, installConvert } from "./convertapp.js";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const MANIFEST = {
  manifest_version: 1,
  name: "convert",
  version: "1.0.0",
  label: { en: "Convert" },
  permissions: ["files:read", "files:write"],
  actions: [
    { id: "convert", label: { en: "Convert", tr: "Dönüştür" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling" } },
    { id: "slow", label: { en: "Slow convert", tr: "Yavaş dönüştür" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling" }, limits: { timeout_s: 2 } },
    { id: "refuse", label: { en: "Refuse", tr: "Reddet" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling" } },
  ],
};


async function runAction(page, file, action) {
  await page.click(row(file));
  await page.click("[role=toolbar] button[name=apps]");
  await page.waitForSelector(`[role=dialog] button[name=app_convert_${action}]`);
  await page.click(`[role=dialog] button[name=app_convert_${action}]`);
  await page.waitForSelector("[role=dialog] button[name=app_run]");
  await page.click("[role=dialog] button[name=app_run]");
  await page.waitForSelector("[role=dialog]", { state: "detached" });
}

const jobStates = (page) => page.$$eval(".fm-transfers li .job-state", (els) => els.map((e) => e.textContent.trim()));

describe("app actions", () => {
  test("convert runs as a job, its output appears; a time-out and a refusal are sentences", (t) => {
    if (convertMissing()) return t.skip(convertMissing());
    return onFreshServer(t, { name: "browser_appactions", files: { "docs/a.txt": "hello\n", "docs/b.txt": "slow\n", "docs/c.txt": "no\n", "docs/d.pdf": "%PDF" } }, async (page, srv, ctx, seen) => {
      await installConvert(srv, MANIFEST);
      await openDrive(page, srv, "/drive/local/docs");

      await runAction(page, "a.txt", "convert");
      await eventually(async () => (await jobStates(page)).includes("Done: a-convert.txt was added."), "the job's done sentence");
      await eventually(async () => (await listed(page)).includes("a-convert.txt"), "a-convert.txt in the listing");
      await page.screenshot({ path: join(ARTEFACTS, "appactions-done.png") });

      await runAction(page, "b.txt", "slow");
      await eventually(async () => (await jobStates(page)).includes("The app took too long and was stopped."), "the time-out sentence", 30000);
      assert.ok(!(await listed(page)).includes("b-slow.txt"));

      await runAction(page, "c.txt", "refuse");
      await eventually(async () => (await jobStates(page)).includes("The app could not finish: the text has no letters"), "the app's refusal");
      await page.screenshot({ path: join(ARTEFACTS, "appactions-failed.png") });

      // A selection no action takes: the menu says so; the keyboard closes it.
      await page.click(row("d.pdf"));
      await page.click("[role=toolbar] button[name=apps]");
      await page.waitForSelector("[role=dialog] [role=status]");
      assert.equal((await page.textContent("[role=dialog] [role=status]")).trim(), "No app has an action for this selection.");
      await page.keyboard.press("Escape");
      await page.waitForSelector("[role=dialog]", { state: "detached" });

      // In Turkish: the menu's labels and its form.
      await speak(srv, "tr");
      await page.reload();
      await page.waitForSelector("[role=listbox]");
      await page.click(row("a.txt"));
      await page.click("[role=toolbar] button[name=apps]");
      await page.waitForSelector("[role=dialog] button[name=app_convert_convert]");
      assert.deepEqual(await page.$$eval("[role=dialog] li button", (els) => els.map((e) => e.textContent.trim())), ["Dönüştür", "Yavaş dönüştür", "Reddet"]);
      await page.screenshot({ path: join(ARTEFACTS, "appactions-tr.png") });
      await page.click("[role=dialog] button[name=app_convert_convert]");
      assert.equal((await page.textContent("[role=dialog] button[name=app_run]")).trim(), "Çalıştır");
      await page.keyboard.press("Escape");
      assert.deepEqual(seen.console, [], "console errors");
    });
  });
});
