// App badges in the file listing, in Chromium, with the convert test guest
// installed by the app tool: a file the app locked shows the lock with the
// app's label and its reason ("Locked by Convert: waiting for signatures
// until May 3"), its owner is offered only what a viewer may do on it, a
// file's app state shows as chips, a person's own state marked as theirs
// and hidden from everyone else; an expired lock shows nothing; the words
// in Turkish. No console errors, no foreign requests; screenshots kept.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { convertMissing, installConvert } from "./convertapp.js";
import { describe, test } from "node:test";
import { listed, row } from "./drive.js";
import { ARTEFACTS, call, eventually, session, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

const MANIFEST = {
  manifest_version: 1,
  name: "convert",
  version: "1.0.0",
  label: { en: "Convert", tr: "Dönüştürücü" },
  permissions: ["files:read", "files:write"],
  actions: [{ id: "convert", label: { en: "Convert", tr: "Dönüştür" }, applies: { kind: "file", ext: ["txt"] }, output: { mode: "sibling" } }],
};

// The catalogue key of a path: MD5 of the cleaned path, a zero byte and
// the storage id's low 32 bits, little-endian.
function pathHash(storageID, path) {
  const tail = Buffer.alloc(5);
  tail.writeUInt32LE(storageID, 1);
  return createHash("md5").update(Buffer.concat([Buffer.from(path, "utf8"), tail])).digest("hex");
}


// Opens docs as the account, its session handed to the browser.
async function openAs(page, ctx, srv, email, password) {
  await page.goto("about:blank"); // so no request of the last page goes without a session
  await ctx.clearCookies();
  await ctx.addCookies([{ name: "tavmo_session", value: await session(srv, email, password), url: srv.origin }]);
  await page.goto(`${srv.origin}/drive/local/docs`);
  await page.waitForSelector(row("a.txt"));
  await eventually(async () => !(await page.textContent(".fm-status")).includes("…"), "the listing");
}

const lockOf = (page, name) => page.getAttribute(`${row(name)} .fm-badge-applock`, "aria-label");
const chipsOf = (page, name) => page.$$eval(`${row(name)} .fm-chip`, (els) => els.map((e) => e.textContent.trim()));
const disabled = (page, name) => page.$eval(`[role=toolbar] button[name=${name}]`, (b) => b.disabled);

describe("app badges", () => {
  test("a lock with its app and reason, viewer actions on it, state chips per person, in en and tr", (t) => {
    if (convertMissing()) return t.skip(convertMissing());
    return onFreshServer(t, { name: "browser_apps_badges", files: { "docs/a.txt": "hello\n", "docs/b.txt": "world\n" } }, async (page, srv, ctx, seen) => {
      await installConvert(srv, MANIFEST);
      const admin = await session(srv);
      const made = await call(srv, admin, "POST", "/api/admin/users", { email: "bob@example.test", password: "correct-horse" });
      assert.equal(made.status, 200, JSON.stringify(made.body));
      const bob = made.body.id;
      sql(srv, "UPDATE storages SET rbac_enabled = 1");
      const granted = await call(srv, admin, "POST", "/api/files/permissions", { path: "local://docs", user_id: bob, level: "owner" });
      assert.equal(granted.status, 200, JSON.stringify(granted.body));

      const sid = Number(sql(srv, "SELECT id FROM storages WHERE name = 'local'"));
      const app = Number(sql(srv, "SELECT id FROM app_plugins WHERE name = 'convert'"));
      const adminID = Number(sql(srv, `SELECT id FROM users WHERE email = '${srv.email}'`));
      sql(srv, `INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason, until) VALUES (${sid}, '${pathHash(sid, "/docs/a.txt")}', 'docs/a.txt', ${app}, 'convert', 'waiting for signatures', '2099-05-03 12:00:00')`);
      for (const key of ["done", `seen@${bob}`, `seen@${adminID + 1000}`]) {
        sql(srv, `INSERT INTO app_plugin_state (storage_id, path_hash, rel, plugin_id, \`key\`, value) VALUES (${sid}, '${pathHash(sid, "/docs/b.txt")}', 'docs/b.txt', ${app}, '${key}', '1')`);
      }

      // Bob owns docs: the locked file is his to view only.
      await openAs(page, ctx, srv, "bob@example.test", "correct-horse");
      assert.equal(await lockOf(page, "a.txt"), "Locked by Convert: waiting for signatures until May 3");
      assert.equal((await page.textContent(`${row("a.txt")} .fm-applock`)).trim(), "Locked by Convert: waiting for signatures until May 3");
      assert.deepEqual(await chipsOf(page, "b.txt"), ["Convert: done", "Convert: seen (yours)"]);
      assert.equal(await page.locator(`${row("b.txt")} .fm-badge-applock`).count(), 0);
      await page.click(row("a.txt"));
      for (const b of ["rename", "delete", "move_to"]) assert.equal(await disabled(page, b), true, `${b} on the locked file`);
      await page.screenshot({ path: join(ARTEFACTS, "apps-badges-locked.png") });
      await page.click(row("b.txt"));
      for (const b of ["rename", "delete", "move_to"]) assert.equal(await disabled(page, b), false, `${b} on a free file`);

      // In Turkish: the app's own label and the sentence's order.
      const bobs = await session(srv, "bob@example.test", "correct-horse");
      assert.equal((await call(srv, bobs, "PATCH", "/api/auth/profile", { locale: "tr" })).status, 200);
      await page.reload();
      await page.waitForSelector(row("a.txt"));
      await eventually(async () => (await lockOf(page, "a.txt")) === "Dönüştürücü tarafından 3 Mayıs tarihine kadar kilitlendi: waiting for signatures", "the Turkish lock");
      assert.deepEqual(await chipsOf(page, "b.txt"), ["Dönüştürücü: done", "Dönüştürücü: seen (sizin)"]);
      await page.screenshot({ path: join(ARTEFACTS, "apps-badges-tr.png") });

      // The administrator sees the shared state only, not Bob's.
      await openAs(page, ctx, srv, srv.email, srv.password);
      assert.deepEqual(await chipsOf(page, "b.txt"), ["Convert: done"]);
      assert.ok(await lockOf(page, "a.txt"));

      // A lock whose time is over shows nothing.
      sql(srv, "UPDATE app_plugin_locks SET until = '2001-01-01 00:00:00'");
      await page.reload();
      await page.waitForSelector(row("a.txt"));
      assert.ok((await listed(page)).includes("a.txt"));
      assert.equal(await page.locator(`${row("a.txt")} .fm-badge-applock`).count(), 0);
      assert.deepEqual(seen.console, [], "console errors");
    });
  });
});
