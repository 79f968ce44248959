// A storage's watch agent in Chromium: the administrator makes a key on
// the storage's page, sees it once with the set-up scripts, and after a
// reload the key is nowhere in the page or its data; a report sent with
// curl as the agent shows its host and report number after Refresh;
// revoking the key removes its row and the same report is then refused.
// A too-long name is said in words; the panel reads in Turkish too.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const panel = ".storage-watch";

// The agent's report, sent by curl: the status and the answer.
function report(srv, id, key, seq) {
  const out = execFileSync("curl", ["-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H", `Authorization: Bearer ${key}`,
    "--data-binary", JSON.stringify({ protocol: 1, agent: { id: "a1", version: "0.1.0", host: "nas-box" }, seq, folders: ["/"] }),
    `${srv.origin}/api/storages/${id}/watch/events`]).toString();
  const cut = out.lastIndexOf("\n");
  return { status: Number(out.slice(cut + 1)), body: JSON.parse(out.slice(0, cut) || "{}") };
}

describe("watch agent", () => {
  test("make a key, see the agent, revoke it", (t) =>
    onFreshServer(t, { name: "browser_watch" }, async (page, srv, ctx, seen) => {
      const id = sql(srv, "SELECT id FROM storages ORDER BY id LIMIT 1").trim();
      await intoAdministration(page, srv, "", "Administration");
      await page.goto(`${srv.origin}/admin/storages/${id}`);
      await page.waitForSelector(`${panel} form.watch-make`);
      assert.match(await page.textContent(`${panel} .watch-none`), /No key yet/);

      // A name past the limit is refused in words.
      await page.fill(`${panel} input[name=watch_key_name]`, "n".repeat(101));
      await page.click(`${panel} form.watch-make button[type=submit]`);
      await page.waitForSelector(`${panel} .banner`);
      assert.equal((await page.textContent(`${panel} .banner`)).trim(), "A key's name may be at most 100 characters.");

      await page.fill(`${panel} input[name=watch_key_name]`, "nas");
      await page.keyboard.press("Enter");
      await page.waitForSelector("[role=dialog] .once-password");
      const key = await page.inputValue("[role=dialog] .once-password");
      assert.match(key, /^tvw_[A-Za-z0-9_-]{43}$/);
      assert.ok((await page.textContent("[role=dialog] .watch-script")).includes(key), "the Linux script holds the key");
      // The tabs follow the arrow keys.
      await page.focus("[role=dialog] [role=tab][name=watch_tab_linux]");
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      assert.equal(await page.getAttribute("[role=dialog] [role=tab][name=watch_tab_windows]", "aria-selected"), "true");
      assert.match(await page.textContent("[role=dialog] .watch-script"), /Set-Content -NoNewline/);
      await page.screenshot({ path: join(ARTEFACTS, "watch-key.png") });
      await page.click("[role=dialog] button:has-text('Done')");

      // Shown once: after a reload the key is in neither the page nor its data.
      await page.reload();
      await page.waitForSelector(`${panel} table.watch-keys`);
      assert.ok(!(await page.content()).includes(key), "the key is gone from the page");
      const token = await session(srv);
      const data = await call(srv, token, "GET", `/api/admin/storages/${id}/watch`);
      assert.equal(data.status, 200);
      assert.ok(!JSON.stringify(data.body).includes(key), "the key is gone from the data");
      assert.match(await page.textContent(`${panel} .watch-agent`), /No report since the server started/);

      const sent = report(srv, id, key, 7);
      assert.equal(sent.status, 202, JSON.stringify(sent.body));
      await page.click(`${panel} .watch-refresh`);
      await page.waitForSelector(`${panel} .watch-agent:has-text("nas-box")`);
      assert.match(await page.textContent(`${panel} .watch-agent`), /nas-box \(version 0\.1\.0\): report 7, 1 in all/);
      await page.screenshot({ path: join(ARTEFACTS, "watch-agent.png"), fullPage: true });

      await page.click(`${panel} button[aria-label="Revoke the key nas"]`);
      await page.waitForSelector("[role=dialog] button.danger");
      await page.click("[role=dialog] button.danger");
      await page.waitForSelector(`${panel} .watch-none`);
      assert.equal((await page.textContent(`${panel} .notice`)).trim(), "The key “nas” is revoked.");
      const refused = report(srv, id, key, 8);
      assert.equal(refused.status, 401);
      assert.equal(refused.body.error, "watch_key_unknown");
      assert.deepEqual(seen.errors, []);
      assert.deepEqual(seen.console.filter((l) => !/status of 400/.test(l)), []);
    }));

  test("in Turkish", (t) =>
    onFreshServer(t, { name: "browser_watch_tr", locale: "tr-TR", viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      const id = sql(srv, "SELECT id FROM storages ORDER BY id LIMIT 1").trim();
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.goto(`${srv.origin}/admin/storages/${id}`);
      await page.waitForSelector(`${panel} form.watch-make`);
      assert.equal((await page.textContent(`${panel} h3`)).trim(), "İzleme aracısı");
      await page.click(`${panel} form.watch-make button[type=submit]`);
      await page.waitForSelector("[role=dialog] .once-password");
      assert.equal((await page.textContent("[role=dialog] h2")).trim(), "Yeni izleme anahtarı");
      await page.screenshot({ path: join(ARTEFACTS, "watch-key-tr.png") });
      await page.click("[role=dialog] button.primary");
      await page.waitForSelector(`${panel} table.watch-keys`);
      assert.match(await page.textContent(`${panel} table.watch-keys`), /tavmo-watch/);
      assert.deepEqual(seen.errors, []);
      assert.deepEqual(seen.console, []);
    }));
});
