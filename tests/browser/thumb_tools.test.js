// The thumbnails section of the administration in Chromium: the files
// whose thumbnails failed or were skipped with their reasons in words, the
// count by what drew them, repair starts refused in sentences (this server
// draws no thumbnails, so a repair is refused rather than pretended), a
// setting out of range refused under its field with nothing stored and a
// change saved; in Turkish at 390 px. On a server that draws thumbnails,
// a repair started from the page runs to its end and clears the problems.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, eventually, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const files = Object.fromEntries(Array.from({ length: 4 }, (_, i) => [`p/f${i}.dat`, `data ${i}`]));
// Nothing draws thumbnails on these servers, so the rows written here stay.
const env = { TAVMO_THUMBS_ENABLED: "false" };
const unexpected = (seen) => seen.console.filter((l) => !/status of [45]\d\d/.test(l));

// Catalogues the folder and writes its thumbnail rows.
async function problems(srv) {
  const listed = await call(srv, await session(srv), "GET", "/api/files/manager?q=index&path=local://p");
  assert.equal(listed.status, 200, JSON.stringify(listed.body));
  const id = (name) => `(SELECT id FROM nodes WHERE path = '/p/${name}')`;
  sql(srv, `INSERT INTO thumbnails (node_id, state, error, attempted_at) VALUES (${id("f0.dat")}, 'failed', 'boom', datetime('now', '-3 minutes'))`);
  sql(srv, `INSERT INTO thumbnails (node_id, state, error, attempted_at) VALUES (${id("f1.dat")}, 'failed', 'oo_retry:3:timeout', datetime('now', '-2 minutes'))`);
  sql(srv, `INSERT INTO thumbnails (node_id, state, error, attempted_at) VALUES (${id("f2.dat")}, 'skipped', 'no_tool:ffmpeg', datetime('now', '-1 minutes'))`);
  sql(srv, `INSERT INTO thumbnails (node_id, state, error, generator) VALUES (${id("f3.dat")}, 'ready', '', 'builtin')`);
}

async function intoThumbnails(page, srv, link, section) {
  await intoAdministration(page, srv, "", link);
  await page.click(`.admin-nav a:has-text("${section}")`);
  await page.waitForURL(`${srv.origin}/admin/thumbnails`);
  await page.waitForSelector(".thumbs-problems tbody tr");
}

describe("thumbnail tools in a browser", () => {
  test("problems in words, generators, refused repairs, a refused and a saved setting", (t) =>
    onFreshServer(t, { name: "browser_thumb_tools", files, env }, async (page, srv, ctx, seen) => {
      await problems(srv);
      await intoThumbnails(page, srv, "Administration", "Thumbnails");
      const reasons = await page.$$eval(".thumbs-problems tbody tr", (rows) =>
        rows.map((r) => [r.querySelector(".file").textContent.trim(), r.querySelector(".reason").textContent.trim()]),
      );
      assert.deepEqual(reasons, [
        ["local://p/f2.dat", "The program ffmpeg is not installed on the server."],
        ["local://p/f1.dat", "The office converter failed 3 times (timeout); it is tried again later."],
        ["local://p/f0.dat", "Drawing failed: boom"],
      ]);
      const drawn = await page.$$eval(".thumbs-generators tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));
      assert.deepEqual(drawn, [["Built in", "1"]]);

      // A folder without its storage, then a repair this server cannot run.
      await page.fill("form.thumbs-repair input[name=path]", "photos");
      await page.click("form.thumbs-repair button.repair");
      const banner = page.locator("form.thumbs-repair .banner");
      await banner.waitFor();
      assert.equal((await banner.textContent()).trim(), "Write the folder as storage://folder, for example docs://photos.");
      await page.fill("form.thumbs-repair input[name=path]", "local://nothing-here");
      await page.click("form.thumbs-repair button.repair");
      await page.waitForSelector("form.thumbs-repair .banner:has-text('There is no file or folder at that path.')");
      await page.fill("form.thumbs-repair input[name=path]", "");
      await page.keyboard.press("Enter");
      await page.waitForSelector("form.thumbs-repair .banner:has-text('This server cannot repair thumbnails: thumbnails are not drawn here.')");
      assert.equal(sql(srv, "SELECT count(*) FROM pending_ops WHERE kind = 'thumb-repair'"), "0", "no job pretends to run");
      await page.screenshot({ path: join(ARTEFACTS, "thumb-tools.png"), fullPage: true });

      await page.fill("form.thumbs-settings input[name=office_slots]", "5");
      await page.fill("form.thumbs-settings input[name=svg_max_mb]", "10");
      await page.click("form.thumbs-settings button.save");
      const under = page.locator("form.thumbs-settings label:has(input[name=office_slots]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Enter a whole number from 1 to 4.");
      assert.equal(sql(srv, "SELECT count(*) FROM settings WHERE setting_key = 'thumbs.svg_max_mb'"), "0", "nothing half-saved");
      await page.screenshot({ path: join(ARTEFACTS, "thumb-tools-refused.png") });
      await page.fill("form.thumbs-settings input[name=office_slots]", "2");
      await page.click("form.thumbs-settings button.save");
      await page.waitForSelector("form.thumbs-settings .saved-note");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'thumbs.svg_max_mb'"), "10");
      assert.equal(sql(srv, "SELECT value FROM settings WHERE setting_key = 'thumbs.office_slots'"), "2");
      assert.deepEqual(unexpected(seen), []);
    }));

  test("a repair runs to its end and the problems are gone", (t) =>
    onFreshServer(t, { name: "browser_thumb_repair", files: { "p/a.md": "# a\n", "p/b.md": "# b\n", "p/c.md": "# c\n" } }, async (page, srv, ctx, seen) => {
      const listed = await call(srv, await session(srv), "GET", "/api/files/manager?q=index&path=local://p");
      assert.equal(listed.status, 200, JSON.stringify(listed.body));
      const ready = () => sql(srv, "SELECT count(*) FROM thumbnails WHERE state = 'ready'");
      await eventually(() => ready() === "3", "the listed files drawn");
      // Two drawings broken, their last try long enough ago to be tried again.
      sql(srv, "UPDATE thumbnails SET state = 'failed', error = 'boom', attempted_at = datetime('now', '-5 minutes') WHERE node_id IN (SELECT id FROM nodes WHERE path IN ('/p/a.md', '/p/b.md'))");
      await intoThumbnails(page, srv, "Administration", "Thumbnails");
      assert.equal(await page.locator(".thumbs-problems tbody tr").count(), 2);

      await page.click("form.thumbs-repair button.repair");
      const state = page.locator("form.thumbs-repair .job-state");
      await page.waitForSelector("form.thumbs-repair .job-state:has-text('The last repair finished')", { timeout: 20000 });
      assert.equal((await state.textContent()).trim(), "The last repair finished: 2 drawn, 0 skipped.");
      await page.waitForSelector(".thumbs-problems .none");
      assert.equal((await page.textContent(".thumbs-problems .none")).trim(), "Every thumbnail was drawn without trouble.");
      assert.equal(ready(), "3");
      assert.equal(sql(srv, "SELECT status FROM pending_ops WHERE kind = 'thumb-repair'"), "ok");
      await page.screenshot({ path: join(ARTEFACTS, "thumb-tools-repaired.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));

  test("in Turkish at 390 px", (t) =>
    onFreshServer(t, { name: "browser_thumb_tools_tr", locale: "tr-TR", files, env, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      await problems(srv);
      await speak(srv, "tr");
      await intoThumbnails(page, srv, "Yönetim", "Küçük resimler");
      assert.equal((await page.textContent(".thumbs-problems tbody tr:first-child .reason")).trim(), "ffmpeg programı sunucuda kurulu değil.");
      await page.fill("form.thumbs-repair input[name=path]", "yok://x");
      await page.click("form.thumbs-repair button.repair");
      await page.waitForSelector("form.thumbs-repair .banner:has-text('Bu adda bir depolama yok.')");
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `the page is ${width} px wide at 390 px`);
      await page.screenshot({ path: join(ARTEFACTS, "thumb-tools-tr-390.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));
});
