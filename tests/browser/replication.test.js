// Replication and the duplicates report in Chromium: a target added with
// its driver's form and reopened with its password kept back, an address
// change without the password refused under the password, a storage of
// 200 files linked in the Folders tab whose initial copy bar reaches 100 %,
// a seeded failure that turns resolved after Fix, and the duplicates in
// waste order with a file named like markup shown as text (no dialog); in
// Turkish under a base path at 390 px, the schedule read in words, a
// schedule the server cannot read refused under its field, every tab
// fitting the phone, a copy waiting for a target it cannot open with the
// reason in a sentence, failures a page of 100 at a time, and the links
// of the copies under the base path.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, eventually, intoAdministration, session, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const XSS = "<img src=x onerror=alert(1)>";
const files = {
  ...Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`bulk/f${String(i).padStart(3, "0")}.txt`, `file ${i}`])),
  "dups/small-a.txt": "0123456789",
  "dups/small-b.txt": "0123456789",
  [`dups/${XSS}`]: "0123456789",
  "dups/big-a.bin": "x".repeat(100),
  "dups/big-b.bin": "x".repeat(100),
};

// Console errors other than the refused requests the test makes on purpose.
const unexpected = (seen) => seen.console.filter((l) => !/status of 4\d\d/.test(l));

// Gives the seeded copies shared ETags, as a backend with content tags would.
async function tagDuplicates(srv) {
  await eventually(() => sql(srv, "SELECT count(*) FROM nodes WHERE path LIKE '/dups/%' AND type='file'") === "5", "the catalogue holding the seeded copies");
  sql(srv, "UPDATE nodes SET etag='e10' WHERE path LIKE '/dups/%' AND size=10");
  sql(srv, "UPDATE nodes SET etag='e100' WHERE path LIKE '/dups/%' AND size=100");
}

async function openTab(page, name) {
  await page.click(`.replication-admin [role=tab]:has-text("${name}")`);
}

describe("replication administration in a browser", () => {
  test("targets, a linked storage's copy, a repaired failure and the duplicates", (t) =>
    onFreshServer(t, { name: "browser_replication", files }, async (page, srv, ctx, seen) => {
      // Confirmations are accepted and kept; any other dialog would be a
      // script run from a name.
      const confirms = [];
      const dialogs = [];
      page.on("dialog", async (d) => {
        (d.type() === "confirm" ? confirms : dialogs).push(d.message());
        await d.accept();
      });
      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Replication")');
      await page.waitForURL(`${srv.origin}/admin/replication`);
      await page.waitForSelector(".replication-targets .empty");

      // A WebDAV target through its driver's form.
      await page.click("button.add-target");
      await page.selectOption(".target-form select[name=driver]", "webdav");
      await page.fill(".target-form input[name=name]", "dav");
      await page.fill(".target-form [name=url]", "http://127.0.0.1:9/dav/");
      await page.fill(".target-form [name=user]", "u");
      await page.fill(".target-form [name=password]", "pw-secret");
      await page.fill(".target-form [name=root]", "backup");
      await page.click(".target-form button.save");
      await page.waitForSelector('.replication-targets tr[data-target="dav"]');
      assert.ok(sql(srv, "SELECT count(*) FROM replication_targets WHERE name='dav'") === "1");

      // Reopened, the password is kept back; a new address without it is
      // refused under the password.
      await page.click('.replication-targets tr[data-target="dav"] button.edit');
      const password = page.locator(".target-form input[name=password]");
      assert.equal(await password.inputValue(), "");
      assert.equal(await password.getAttribute("placeholder"), "saved");
      assert.ok(!(await page.content()).includes("pw-secret"), "the password is not in the page");
      await page.fill(".target-form [name=url]", "http://127.0.0.1:10/dav/");
      await page.click(".target-form button.save");
      const under = page.locator('.target-form label[data-field="password"] .field-error');
      await under.waitFor();
      assert.match((await under.textContent()).trim(), /^The address changed/);
      await page.screenshot({ path: join(ARTEFACTS, "replication-secret-needed.png"), fullPage: true });
      await page.click(".target-form button.cancel");

      // A local target, linked to the storage in the Folders tab: the
      // initial copy of its 200 files and more reaches 100 %.
      const replica = join(srv.dir, "replica");
      mkdirSync(replica, { recursive: true });
      const token = await session(srv);
      const local = await call(srv, token, "POST", "/api/admin/replication-targets", { name: "mirror", driver: "local", config: { path: replica } });
      assert.equal(local.status, 201, JSON.stringify(local.body));
      await page.reload();
      await openTab(page, "Folders");
      await page.waitForURL(`${srv.origin}/admin/replication/links`);
      const storageName = sql(srv, "SELECT name FROM storages ORDER BY id LIMIT 1");
      await page.selectOption(".link-form select[name=link_storage]", { label: storageName });
      await page.selectOption(".link-form select[name=link_target]", { label: "mirror" });
      await page.click(".link-form button.link");
      await page.waitForSelector(`.replication-links tr[data-storage="${storageName}"]`);

      await openTab(page, "Initial copies");
      const bar = page.locator(`.replication-copies .copy[data-storage="${storageName}"] [role=progressbar]`);
      await bar.waitFor();
      await eventually(async () => (await bar.getAttribute("aria-valuenow")) === "100", "the copy bar reaching 100 %", 60000);
      assert.match((await page.textContent(".replication-copies .copy .phase")).trim(), /^Done/);
      await page.screenshot({ path: join(ARTEFACTS, "replication-copies.png"), fullPage: true });

      // A failure seeded as the driver records one; Fix queues a retry that
      // replays the write, and the row turns resolved.
      const sid = sql(srv, "SELECT id FROM storages ORDER BY id LIMIT 1");
      sql(srv, `INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg) VALUES (${sid}, 'dups/big-a.bin', 'write', 'REPLICA_WRITE_FAIL', '<b>remote said no</b>')`);
      // The navigation counts it once the administration moves.
      await page.click('.admin-nav a:has-text("Storages")');
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector('.admin-nav a:has-text("Replication") .nav-count');
      assert.equal((await page.textContent('.admin-nav a:has-text("Replication") .nav-count')).trim(), "1");
      await page.click('.admin-nav a:has-text("Replication")');
      await page.waitForURL(`${srv.origin}/admin/replication`);
      await openTab(page, "Failures");
      await page.waitForSelector(".replication-admin .failure-count");
      assert.equal((await page.textContent(".replication-admin .failure-count")).trim(), "1");
      const row = page.locator('.replication-failures tr[data-path="dups/big-a.bin"]');
      await row.waitFor();
      assert.equal((await row.locator(".error-text").textContent()).trim(), "<b>remote said no</b>");
      assert.equal((await row.locator(".op").textContent()).trim(), "Written");
      await row.locator("button.fix").click();
      await row.locator(".saved-note").waitFor();
      assert.equal((await row.locator(".saved-note").textContent()).trim(), "Queued: it is tried again shortly.");
      await page.uncheck(".replication-failures input[name=unresolved]");
      await eventually(async () => {
        await page.click(".replication-failures button.refresh");
        await page.waitForTimeout(300);
        return /^Resolved/.test(((await row.locator(".state").textContent()) || "").trim());
      }, "the failure turning resolved", 30000);
      await page.screenshot({ path: join(ARTEFACTS, "replication-failures.png"), fullPage: true });

      // The duplicates, the larger waste first, names as text.
      await tagDuplicates(srv);
      await page.click('.admin-nav a:has-text("Duplicate files")');
      await page.waitForURL(`${srv.origin}/admin/duplicates`);
      await page.waitForSelector(".duplicates-admin tr.group");
      const keys = await page.$$eval(".duplicates-admin tr.group", (rs) => rs.map((r) => r.dataset.key));
      assert.deepEqual(keys, ["100-e100", "10-e10"]);
      assert.equal((await page.textContent(".duplicates-admin .total-copies")).trim(), "3");
      const copies = await page.$$eval('.duplicates-admin tr[data-key="10-e10"] a.copy', (as) => as.map((a) => a.textContent.trim()));
      assert.ok(copies.includes(`${storageName}://dups/${XSS}`), copies.join(", "));
      assert.equal(await page.$$eval(".duplicates-admin img", (imgs) => imgs.length), 0, "no markup from a file name");
      await page.screenshot({ path: join(ARTEFACTS, "duplicates.png"), fullPage: true });
      // Rules: added with a mode in words, changed, deleted.
      await page.click('.admin-nav a:has-text("Replication")');
      await openTab(page, "Rules");
      await page.waitForSelector(".replication-rules .empty");
      await page.click(".replication-rules button.add-rule");
      await page.fill(".rule-form input[name=path_pattern]", "logs/**");
      await page.check('.rule-form input[name=mode][value="append_only"]');
      assert.match(await page.textContent('.rule-form label:has(input[value="append_only"])'), /files deleted here stay there/);
      await page.fill(".rule-form input[name=priority]", "1.5");
      await page.click(".rule-form button.save");
      await page.waitForSelector('.rule-form label:has(input[name=priority]) .field-error');
      await page.fill(".rule-form input[name=priority]", "5");
      await page.click(".rule-form button.save");
      await page.waitForSelector(".replication-rules td.mono");
      assert.equal(sql(srv, "SELECT mode || ' ' || priority FROM replica_rules"), "append_only 5");
      await page.click(".replication-rules button.edit");
      await page.check('.rule-form input[name=mode][value="skip"]');
      await page.click(".rule-form button.save");
      await page.waitForSelector('.replication-rules td:has-text("Skip")');
      assert.equal(sql(srv, "SELECT mode FROM replica_rules"), "skip");
      await page.screenshot({ path: join(ARTEFACTS, "replication-rules.png"), fullPage: true });
      await page.click(".replication-rules button.delete");
      await page.waitForSelector(".replication-rules .empty");
      assert.equal(sql(srv, "SELECT count(*) FROM replica_rules"), "0");

      // Deleting a target names the storages that stop replicating.
      await openTab(page, "Targets");
      await page.click('.replication-targets tr[data-target="mirror"] button.delete');
      await page.waitForSelector('.replication-targets tr[data-target="mirror"]', { state: "detached" });
      assert.match(confirms.at(-1), new RegExp(`^Delete the target mirror\\? These storages stop replicating: ${storageName}\\.`));
      assert.equal(sql(srv, "SELECT count(*) FROM storages WHERE replica_target_id IS NOT NULL"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "replication-targets.png"), fullPage: true });
      assert.deepEqual(dialogs, [], "no script dialog");
      assert.deepEqual(unexpected(seen), []);
    }));

  test("in Turkish under a base path at 390 px: the schedule in words, a refused schedule, links under the base", (t) =>
    onFreshServer(t, { name: "browser_replication_tr", locale: "tr-TR", files, env: { TAVMO_BASE_PATH: "/files" }, viewport: { width: 390, height: 844 } }, async (page, srv, ctx, seen) => {
      page.on("dialog", (d) => assert.fail(`unexpected dialog: ${d.message()}`));
      const login = await fetch(`${srv.origin}/files/api/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: srv.email, password: srv.password }),
      });
      const { token } = await login.json();
      const spoke = await fetch(`${srv.origin}/files/api/auth/profile`, {
        method: "PATCH",
        headers: { "Content-Type": "application/json", Cookie: `tavmo_session=${token}` },
        body: JSON.stringify({ locale: "tr" }),
      });
      assert.equal(spoke.status, 200);
      await intoAdministration(page, srv, "/files", "Yönetim");
      await page.click('.admin-nav a:has-text("Çoğaltma")');
      await page.waitForURL(`${srv.origin}/files/admin/replication`);
      await openTab(page, "Ayarlar");
      await page.waitForSelector(".replication-settings input[name=report_cron]");
      await page.fill(".replication-settings input[name=report_cron]", "0 3 * * *");
      assert.equal((await page.textContent(".replication-settings .cron-reading")).trim(), "Her gün sunucu saatiyle 03:00.");
      await page.check(".replication-settings input[name=report_enabled]");
      await page.fill(".replication-settings input[name=report_cron]", "0 3 * * * *");
      await page.click(".replication-settings button.save");
      const under = page.locator(".replication-settings label:has(input[name=report_cron]) .field-error");
      await under.waitFor();
      assert.match((await under.textContent()).trim(), /^Sunucu bu zamanlamayı okuyamıyor/);
      assert.equal(sql(srv, "SELECT count(*) FROM replica_settings WHERE report_enabled=1"), "0", "nothing stored");
      await page.fill(".replication-settings input[name=report_cron]", "0 3 * * *");
      await page.click(".replication-settings button.save");
      await page.waitForSelector(".replication-settings .saved-note");
      await page.click(".replication-settings button.run-now");
      await page.waitForSelector(".replication-settings .last-report dl.facts");
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `the page is ${width} px wide at 390 px`);
      await page.screenshot({ path: join(ARTEFACTS, "replication-settings-tr-390.png"), fullPage: true });

      // The other tabs fit the phone as well: a target with its linked
      // storage, its copy and folder, and a failure with a long remote text.
      const replica = join(srv.dir, "replica");
      mkdirSync(replica, { recursive: true });
      const made = await call(srv, token, "POST", "/files/api/admin/replication-targets", { name: "yedek", driver: "local", config: { path: replica } });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      const sid = sql(srv, "SELECT id FROM storages ORDER BY id LIMIT 1");
      const storageName = sql(srv, `SELECT name FROM storages WHERE id=${sid}`);
      const linked = await call(srv, token, "PATCH", `/files/api/admin/storages/${sid}`, { replica_target_id: made.body.id });
      assert.equal(linked.status, 200, JSON.stringify(linked.body));
      const remote = "PROPFIND /very/long/remote/path/that/keeps/going/and/going answered 507 Insufficient Storage ".repeat(3);
      sql(srv, `INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg) VALUES (${sid}, 'bulk/a-rather-long-folder-name/and-a-long-file-name-too.txt', 'write', 'REPLICA_WRITE_FAIL', '${remote}')`);
      await page.reload();
      const tabs = [
        ["Hedefler", '.replication-targets tr[data-target="yedek"]', "replication-targets-tr-390.png"],
        ["Kurallar", ".replication-rules .empty"],
        ["Hatalar", ".replication-failures tr[data-path]", "replication-failures-tr-390.png"],
        ["İlk kopyalar", `.replication-copies .copy[data-storage="${storageName}"]`],
        ["Klasörler", `.replication-links tr[data-storage="${storageName}"]`],
      ];
      for (const [tab, shown, shot] of tabs) {
        await openTab(page, tab);
        await page.waitForSelector(shown);
        if (shot) await page.screenshot({ path: join(ARTEFACTS, shot), fullPage: true });
        const across = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(across <= 390, `the ${tab} tab is ${across} px wide at 390 px`);
      }
      await openTab(page, "Hatalar");
      assert.equal((await page.textContent(".replication-failures tr[data-path] .op")).trim(), "Yazma");

      // The target moved onto a file where its folder should be: the copy
      // starts again, waits for the target and says why in a sentence.
      const blocked = join(srv.dir, "not-a-folder");
      writeFileSync(blocked, "a file where the target's folder should be");
      const moved = await call(srv, token, "PATCH", `/files/api/admin/replication-targets/${made.body.id}`, { config: { path: blocked } });
      assert.equal(moved.status, 200, JSON.stringify(moved.body));
      const copy = page.locator(`.replication-copies .copy[data-storage="${storageName}"]`);
      await eventually(async () => {
        await page.reload();
        await openTab(page, "İlk kopyalar");
        await copy.waitFor();
        return (await copy.locator(".last-error").count()) > 0;
      }, "the copy waiting with its last error", 60000);
      assert.equal((await copy.locator(".phase").textContent()).trim(), "Hedefin yeniden yanıt vermesi bekleniyor.");
      assert.match((await copy.locator(".last-error").textContent()).trim(), /^Son deneme başarısız oldu: /);
      await page.screenshot({ path: join(ARTEFACTS, "replication-copy-waiting-tr-390.png"), fullPage: true });
      const waitingWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(waitingWidth <= 390, `the waiting copy is ${waitingWidth} px wide at 390 px`);

      // Failures come 100 a page; the next page holds the rest. Each page
      // is checked against its own count, since a waiting copy may still
      // record failures meanwhile.
      const values = Array.from({ length: 150 }, (_, i) => `(${sid}, 'old/${i}.txt', 'delete', 'REPLICA_DELETE_FAIL', 'gone')`).join(", ");
      sql(srv, `INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg) VALUES ${values}`);
      await openTab(page, "Hatalar");
      // The pager's line moves to the page asked for at once; its rows come
      // with the answer, so they are waited for.
      const pageShown = async () => {
        let shown;
        await eventually(async () => {
          const text = (await page.textContent(".replication-failures .pager span")).trim();
          const m = text.match(/^(\d+) kayıttan (\d+)–(\d+)$/);
          assert.ok(m, text);
          const [total, from, to] = m.slice(1).map(Number);
          const rows = await page.$$eval(".replication-failures tbody tr", (rs) => rs.length);
          shown = { total, from, to, rows, text };
          return rows === to - from + 1;
        }, "the rows the pager's line counts");
        const { total, from, to } = shown;
        return { total, from, to };
      };
      await page.waitForSelector(".replication-failures .pager");
      const first = await pageShown();
      assert.ok(first.total >= 151 && first.from === 1 && first.to === 100, JSON.stringify(first));
      assert.ok(await page.isDisabled(".replication-failures .pager button.prev"));
      await page.click(".replication-failures .pager button.next");
      await page.waitForSelector('.replication-failures .pager span:text-matches("kayıttan 101–")');
      await pageShown();

      await tagDuplicates(srv);
      await page.click('.admin-nav a:has-text("Yinelenen dosyalar")');
      await page.waitForURL(`${srv.origin}/files/admin/duplicates`);
      await page.waitForSelector(".duplicates-admin .totals");
      await page.waitForSelector(".duplicates-admin tr.group");
      const hrefs = await page.$$eval(".duplicates-admin a.copy", (as) => as.map((a) => a.getAttribute("href")));
      assert.ok(hrefs.length === 5 && hrefs.every((h) => h.startsWith("/files/drive/")), hrefs.join(", "));
      await page.fill(".duplicates-admin input[name=limit]", "1");
      await page.click(".duplicates-admin button.show");
      await page.waitForSelector(".duplicates-admin .truncated");
      assert.match((await page.textContent(".duplicates-admin .truncated")).trim(), /^2 grubun en çok yer kaplayan 1 tanesi/);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `the page is ${wide} px wide at 390 px`);
      await page.screenshot({ path: join(ARTEFACTS, "duplicates-tr-390.png"), fullPage: true });
      assert.deepEqual(unexpected(seen), []);
    }));
});
