// Trying a storage before saving it and following its syncing, as a person
// does in Chromium: "Test connection" on a folder of 25 files counts them
// and lists ten; a wrong SFTP password on the private OpenSSH shows the
// server's refusal; "Browse" there lists the folders without the hidden
// one and picking one fills the root; on the storage's page "Sync now"
// starts a run that shows up in the runs, and "Rescan a folder" after a new
// file reports it added and the file manager lists it; then the same page
// in Turkish.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ARTEFACTS, call, eventually, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const TMP = process.env.TAVMO_TEST_TMP || "/tmp";
const SCRIPTS = new URL("../../scripts/", import.meta.url).pathname;
const WRONG = "browser-wrong-sftp-password-3317";
const ENV = { TAVMO_SECRET_KEY: "browser-activity-secret-key-0123456789", TAVMO_DEFAULT_STORAGE_DRIVER: "" };

const onFreshServer = withChromium();

// The private OpenSSH peer serving a root with photos, music, .hidden and a
// file, or why it could not start.
const sshd = { dir: join(TMP, "browser_activity_sshd"), skip: "", port: "", user: "", key: "", root: "" };
before(() => {
  rmSync(sshd.dir, { recursive: true, force: true });
  sshd.root = join(sshd.dir, "root");
  for (const d of ["photos", "music", ".hidden"]) mkdirSync(join(sshd.root, d), { recursive: true });
  writeFileSync(join(sshd.root, "file.txt"), "a file");
  try {
    execFileSync("bash", [join(SCRIPTS, "sshd-private.sh"), "start", join(sshd.dir, "peer"), sshd.root], { stdio: "ignore" });
  } catch {
    // The reason is in the skip file, or below.
  }
  const at = (f) => join(sshd.dir, "peer", f);
  if (existsSync(at("skip"))) sshd.skip = readFileSync(at("skip"), "utf8").trim();
  else if (!existsSync(at("port"))) sshd.skip = "sshd-private.sh wrote no port";
  else {
    sshd.port = readFileSync(at("port"), "utf8").trim();
    sshd.user = readFileSync(at("user"), "utf8").trim();
    sshd.key = readFileSync(at("client_key"), "utf8").trim() + "\n";
    try {
      execFileSync("chown", ["-R", sshd.user, sshd.root], { stdio: "ignore" });
    } catch {
      // Already the user's.
    }
  }
});
after(() => {
  try {
    execFileSync("bash", [join(SCRIPTS, "sshd-private.sh"), "stop", join(sshd.dir, "peer")], { stdio: "ignore" });
  } catch {
    // Already gone.
  }
  rmSync(sshd.dir, { recursive: true, force: true });
});

// A folder with 25 files in docs and one at the top.
function folderOf25(name) {
  const dir = join(TMP, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, "docs"), { recursive: true });
  for (let i = 0; i < 25; i++) writeFileSync(join(dir, "docs", `f${String(i).padStart(2, "0")}.txt`), "x");
  writeFileSync(join(dir, "top.txt"), "top");
  return dir;
}

async function newStorage(page, srv, driver) {
  await page.goto(`${srv.origin}/admin/storages/new`);
  await page.selectOption("select[name=driver]", driver);
  await page.waitForSelector("input[name=name]");
}

// A local storage in poll mode that syncs by itself once a day, by the API.
async function pollingStorage(srv, name, folder) {
  const token = await session(srv);
  const r = await call(srv, token, "POST", "/api/admin/storages", {
    name, driver: "local", sync_mode: "poll", sync_interval_s: 86400, config: { path: folder },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await eventually(() => sql(srv, `SELECT count(*) FROM sync_runs WHERE storage_id=${r.body.id} AND finished_at IS NOT NULL`) === "1",
    "the first run finished", 30000);
  // The worker ends its pass a moment after the run's row is closed.
  await eventually(async () => {
    const all = await call(srv, token, "GET", "/api/admin/storages");
    return all.body.some((s) => s.id === r.body.id && s.running === false);
  }, "the first pass over", 30000);
  return r.body.id;
}

describe("trying storages and following their syncing in a browser", () => {
  test("test connection, browse, sync now and a folder rescan", (t) =>
    onFreshServer(t, { name: "browser_activity", env: ENV }, async (page, srv) => {
      const folder = folderOf25("browser_activity_folder");
      await intoAdministration(page, srv, "", "Administration");

      // 25 files counted, ten listed.
      await newStorage(page, srv, "local");
      await page.fill("input[name=path]", join(folder, "docs"));
      await page.click("button.test-connection");
      await page.waitForSelector(".probe-ok");
      assert.equal((await page.textContent(".probe-ok")).trim(), "It works: 25 entries at the top of the storage.");
      assert.equal(await page.locator(".probe-sample li").count(), 10);
      await page.screenshot({ path: join(ARTEFACTS, "storage-test-connection.png"), fullPage: true });

      if (sshd.skip) {
        t.diagnostic(`the SFTP part is skipped: ${sshd.skip}`);
      } else {
        // A wrong password: the server's refusal, never the password.
        await newStorage(page, srv, "sftp");
        await page.fill("input[name=host]", "127.0.0.1");
        await page.fill("input[name=port]", sshd.port);
        await page.fill("input[name=user]", sshd.user);
        await page.fill("input[name=password]", WRONG);
        await page.fill("input[name=root]", sshd.root);
        await page.click("details.advanced summary");
        await page.fill("input[name=known_hosts]", join(sshd.dir, "known_hosts"));
        await page.click("button.test-connection");
        await page.waitForSelector(".probe-error");
        const refusal = (await page.textContent(".probe-error")).trim();
        assert.match(refusal, /^The connection failed: .{8,}/);
        assert.equal(refusal.includes(WRONG), false);
        await page.screenshot({ path: join(ARTEFACTS, "storage-test-refused.png"), fullPage: true });

        // With the key: the folders under the root, the hidden one left out.
        await page.fill("input[name=password]", "");
        await page.fill("textarea[name=private_key]", sshd.key);
        await page.click("button.browse-button");
        await page.waitForSelector("ul.folders button");
        assert.deepEqual(await page.$$eval("ul.folders button", (bs) => bs.map((b) => b.textContent.trim())), ["music", "photos"]);
        await page.screenshot({ path: join(ARTEFACTS, "storage-browse.png"), fullPage: true });
        await page.click("ul.folders button:has-text('photos')");
        assert.equal(await page.inputValue("input[name=root]"), `${sshd.root}/photos`);
      }

      // The storage's page: sync now, a run more, a folder rescan.
      const id = await pollingStorage(srv, "loc", folder);
      await page.goto(`${srv.origin}/admin/storages/${id}`);
      await page.waitForSelector(".storage-activity .sync-state");
      assert.match((await page.textContent(".sync-state")).trim(), /^Last sync finished .+: Done\.$/);
      const before = await page.locator("table.runs tbody tr").count();
      await page.click("button.sync-now");
      await page.waitForSelector(".sync-note");
      assert.match((await page.textContent(".sync-note")).trim(), /^A sync (has started|is already running)/);
      await eventually(async () => (await page.locator("table.runs tbody tr").count()) === before + 1, "a new run in the table", 30000);
      assert.equal(sql(srv, `SELECT count(*) FROM sync_runs WHERE storage_id=${id}`), String(before + 1));
      // A rescan is refused while a sync runs; on a busy machine
      // the new run may still be going.
      await eventually(async () => sql(srv, `SELECT count(*) FROM sync_runs WHERE storage_id=${id} AND finished_at IS NULL`) === "0",
        "the new run finished", 30000);

      writeFileSync(join(folder, "docs", "arrived.txt"), "new");
      await page.fill("input[name=rescan_path]", "/docs");
      await page.click("form.rescan button");
      await page.waitForSelector(".rescan-note");
      assert.equal((await page.textContent(".rescan-note")).trim(), "/docs rescanned: 26 looked at, 1 added, 0 updated, 0 removed.");
      await page.fill("input[name=rescan_path]", "/nosuch");
      await page.click("form.rescan button");
      await page.waitForSelector(".rescan-error");
      assert.match((await page.textContent(".rescan-error")).trim(), /rescan the folder above it, or run a full scan\.$/);
      assert.equal(await page.locator(".drift-none").count(), 1);
      await page.screenshot({ path: join(ARTEFACTS, "storage-activity.png"), fullPage: true });

      await page.goto(`${srv.origin}/drive/loc/docs`);
      await page.waitForSelector("text=arrived.txt");
    }));

  test("the storage's page in Turkish", (t) =>
    onFreshServer(t, { name: "browser_activity_tr", locale: "tr-TR", env: ENV }, async (page, srv) => {
      await speak(srv, "tr");
      const folder = folderOf25("browser_activity_tr_folder");
      await intoAdministration(page, srv, "", "Yönetim");
      const id = await pollingStorage(srv, "yerel", folder);
      await page.goto(`${srv.origin}/admin/storages/${id}`);
      await page.waitForSelector("button.sync-now:has-text('Şimdi eşitle')");
      writeFileSync(join(folder, "docs", "yeni.txt"), "yeni");
      await page.fill("input[name=rescan_path]", "/docs");
      await page.click("form.rescan button");
      await page.waitForSelector(".rescan-note");
      assert.equal((await page.textContent(".rescan-note")).trim(),
        "/docs yeniden tarandı: 26 öğeye bakıldı, 1 eklendi, 0 güncellendi, 0 kaldırıldı.");
      await page.click("button.test-connection");
      await page.waitForSelector(".probe-ok");
      assert.equal((await page.textContent(".probe-ok")).trim(), "Çalışıyor: depolamanın en üstünde 2 öğe var.");
      await page.screenshot({ path: join(ARTEFACTS, "storage-activity-tr.png"), fullPage: true });
    }));
});
