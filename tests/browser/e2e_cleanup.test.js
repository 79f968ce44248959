// The clean-up of an encrypted folder's plaintext past in Chromium: the
// owner chooses the folder, reads what will be deleted, confirms, and sees
// the counts as a sentence (the kept versions and the trash entry really
// go); another editor, in English and in Turkish, is told in a sentence
// that only the owner or an administrator may do it, and nothing goes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, account, call, eventually, session, signIn, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const refusals = (seen) => seen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l);
const text = async (page, selector) => ((await page.textContent(selector)) || "").replace(/\s+/g, " ").trim();

async function uploadAs(srv, token, folder, name, body) {
  const form = new FormData();
  form.append("path", `local://${folder}`);
  form.append("file[]", new Blob([body]), name);
  const r = await fetch(`${srv.origin}/api/files/manager?q=upload`, { method: "POST", headers: { Cookie: `tavmo_session=${token}` }, body: form });
  assert.equal(r.status, 200, await r.text());
}

async function openCleanup(page) {
  await page.click(row("safe"));
  await page.click("[role=toolbar] button[name=cleanup]");
  await page.waitForSelector("[role=dialog] .e2e-cleanup");
}

describe("encrypted folder clean-up", () => {
  test("the owner cleans up and sees the counts; another editor is refused in a sentence", (t) =>
    onFreshServer(t, {
      name: "browser_e2e_cleanup",
      files: {
        "safe/.tavmo-e2e.json": "{\"v\":2}",
        "safe/a.txt": "plain a\n",
        "safe/b.txt": "plain b\n",
        "safe/old.txt": "plain, deleted\n",
        "notes.txt": "plain notes\n",
      },
    }, async (page, srv, ctx, seen) => {
      await account(srv, "edie@x.test", "edie-password-4242");
      await openDrive(page, srv, "/drive/local/safe");
      await eventually(async () => (await listed(page)).includes("a.txt"), "the encrypted folder's listing");
      // The plaintext past: two overwrites keep two versions, one file in the trash.
      const token = await session(srv);
      await uploadAs(srv, token, "safe", "a.txt", "plain a, again\n");
      await uploadAs(srv, token, "safe", "a.txt", "plain a, third\n");
      const del = await call(srv, token, "POST", "/api/files/manager?q=delete", { path: "local://", items: [{ path: "local://safe/old.txt" }] });
      assert.equal(del.status, 200, JSON.stringify(del.body));
      const versions = () => sql(srv, "SELECT count(*) FROM node_versions WHERE node_id IN (SELECT id FROM nodes WHERE name = 'a.txt' AND deleted_at IS NULL)");
      assert.equal(versions(), "2");

      // Another editor chooses the folder: the menu offers the clean-up,
      // the server refuses it, said in a sentence.
      for (const [lang, refused, title] of [
        ["en", "Only the folder's owner or an administrator can delete its old versions and trash entries.", "Clean up safe"],
        ["tr", "Eski sürümleri ve çöp kutusundaki öğeleri yalnızca klasörün sahibi ya da bir yönetici silebilir.", "safe klasörünü temizle"],
      ]) {
        const edieToken = await session(srv, "edie@x.test", "edie-password-4242");
        assert.equal((await call(srv, edieToken, "PATCH", "/api/auth/profile", { locale: lang })).status, 200);
        const other = await ctx.browser().newContext({ locale: lang === "tr" ? "tr-TR" : "en-US" });
        try {
          const edie = await other.newPage();
          const edieSeen = watch(edie, srv.origin);
          await edie.goto(`${srv.origin}/drive/local/`);
          await edie.waitForSelector('input[name="password"]');
          assert.equal((await signIn(edie, "edie@x.test", "edie-password-4242")).status(), 200);
          await edie.waitForSelector(row("safe"));
          // A plain file offers no clean-up.
          await edie.click(row("notes.txt"));
          assert.equal(await edie.$("[role=toolbar] button[name=cleanup]"), null);
          await openCleanup(edie);
          assert.equal(await text(edie, "[role=dialog] h2"), title);
          await edie.click("[role=dialog] button[name=confirm_cleanup]");
          await edie.waitForSelector("[role=dialog] .banner[role=alert]");
          assert.equal(await text(edie, "[role=dialog] .banner[role=alert]"), refused);
          await edie.screenshot({ path: join(ARTEFACTS, `e2e-cleanup-refused-${lang}.png`) });
          await edie.keyboard.press("Escape");
          await eventually(async () => (await edie.$("[role=dialog]")) === null, "the dialog closes");
          assert.deepEqual(edieSeen.errors, [], "script errors");
          assert.deepEqual(refusals(edieSeen), ["403 /api/files/e2e/cleanup"]);
        } finally {
          await other.close();
        }
      }
      assert.equal(versions(), "2");

      // The owner (the administrator who made it) reads what goes, confirms,
      // and sees the counts.
      await page.goto(`${srv.origin}/drive/local/`);
      await page.waitForSelector(row("safe"));
      await openCleanup(page);
      const said = await text(page, "[role=dialog] .e2e-cleanup");
      assert.ok(said.includes("the kept old versions of every file in it"), said);
      assert.ok(said.includes("the trash entries deleted from it"), said);
      assert.ok(said.includes("This cannot be undone."), said);
      await page.screenshot({ path: join(ARTEFACTS, "e2e-cleanup-confirm.png") });
      await page.click("[role=dialog] button[name=confirm_cleanup]");
      await page.waitForSelector("[role=dialog] [data-answer=done]");
      const done = await text(page, "[role=dialog] [data-answer=done]");
      assert.match(done, /^Old versions deleted: 2\. Trash entries purged: 1\. Thumbnails dropped: \d+\. Search texts cleared: \d+\.$/);
      await page.screenshot({ path: join(ARTEFACTS, "e2e-cleanup-done.png") });
      assert.equal(versions(), "0");
      assert.equal(sql(srv, "SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL AND name LIKE '%old.txt'"), "0");
      await page.keyboard.press("Escape");
      assert.deepEqual(refusals(seen), []);
    }));
});
