// The storages of the administration as a person uses them in Chromium: a
// folder of three files added through the form, listed as lazy and then
// with its files; a WebDAV storage on the private Apache with a password
// that neither the page nor any answer it got holds after a reload; a
// changed address with the password left as saved refused at the password
// field with nothing saved; the root folder refused at its field; the
// order kept across a reload; every driver's form showing its required
// fields; and the list and the form in Turkish.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ARTEFACTS, call, eventually, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const TMP = process.env.TAVMO_TEST_TMP || "/tmp";
const SCRIPTS = new URL("../../scripts/", import.meta.url).pathname;
const DAV_USER = "davbrowser";
const DAV_PASSWORD = "browser-dav-password-6642";
const SECRET_ENV = { TAVMO_SECRET_KEY: "browser-storages-secret-key-0123456789", TAVMO_DEFAULT_STORAGE_DRIVER: "" };

const onFreshServer = withChromium();
const row = (name) => `tr[data-name="${name}"]`;

// The private Apache WebDAV peer, or why it could not start.
const peer = { dir: join(TMP, "browser_storages_dav"), url: "", skip: "" };
before(() => {
  rmSync(peer.dir, { recursive: true, force: true });
  mkdirSync(join(peer.dir, "served/files"), { recursive: true });
  writeFileSync(join(peer.dir, "served/files/remote.txt"), "on the peer");
  try {
    execFileSync("bash", [join(SCRIPTS, "apache-dav-private.sh"), "start", join(peer.dir, "peer"), join(peer.dir, "served"), DAV_USER, DAV_PASSWORD], { stdio: "ignore" });
  } catch {
    // The reason is in the skip file, or below.
  }
  if (existsSync(join(peer.dir, "peer/skip"))) peer.skip = readFileSync(join(peer.dir, "peer/skip"), "utf8").trim();
  else if (existsSync(join(peer.dir, "peer/url"))) peer.url = readFileSync(join(peer.dir, "peer/url"), "utf8").trim();
  else peer.skip = "apache-dav-private.sh wrote no url";
});
after(() => {
  try {
    execFileSync("bash", [join(SCRIPTS, "apache-dav-private.sh"), "stop", join(peer.dir, "peer")], { stdio: "ignore" });
  } catch {
    // Already gone.
  }
  rmSync(peer.dir, { recursive: true, force: true });
});

// A folder of three files outside the server's own folders.
function folderOfThree(name) {
  const dir = join(TMP, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, "docs"), { recursive: true });
  for (const f of ["a.txt", "b.txt", "docs/c.txt"]) writeFileSync(join(dir, f), f);
  return dir;
}

async function openStorages(page, srv) {
  await page.click('.admin-nav a:has-text("Storages")');
  await page.waitForURL(`${srv.origin}/admin/storages`);
}

// Opens the form of a new storage of driver.
async function newStorage(page, srv, driver) {
  if (page.url() !== `${srv.origin}/admin/storages`) await page.goto(`${srv.origin}/admin/storages`);
  await page.click("a.new-storage");
  await page.waitForURL(`${srv.origin}/admin/storages/new`);
  await page.selectOption("select[name=driver]", driver);
  await page.waitForSelector("input[name=name]");
}

describe("storages in a browser", () => {
  test("a folder and a WebDAV server added, a refused change, the root refused, the order kept, every form", (t) =>
    onFreshServer(t, { name: "browser_storages", env: SECRET_ENV }, async (page, srv) => {
      const folder = folderOfThree("browser_storages_folder");
      // Every JSON answer the page gets, to look for the password in.
      const answers = [];
      page.on("response", async (r) => {
        if ((r.headers()["content-type"] || "").includes("json")) answers.push(await r.text().catch(() => ""));
      });
      await intoAdministration(page, srv, "", "Administration");
      await openStorages(page, srv);
      await page.waitForSelector("text=No storage yet. Add one to serve its files.");

      // A folder of three files: lazy, then its files.
      await newStorage(page, srv, "local");
      await page.fill("input[name=name]", "loc");
      await page.fill("input[name=path]", folder);
      await page.waitForSelector(".advice li:has-text('Folders are listed when they are opened')");
      await page.screenshot({ path: join(ARTEFACTS, "storages-new-local.png"), fullPage: true });
      await page.keyboard.press("Enter");
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector(".notice:has-text('The storage loc was added.')");
      assert.equal((await page.textContent(`${row("loc")} td.mode`)).trim().startsWith("Lazy"), true);
      assert.equal(sql(srv, "SELECT sync_mode || '|' || sync_interval_s || '|' || enabled FROM storages WHERE name = 'loc'"), "lazy|900|1");
      await eventually(async () => {
        await page.reload();
        await page.waitForSelector(row("loc"));
        return (await page.textContent(`${row("loc")} td.count`)).includes("3 files");
      }, "the folder's three files listed", 30000);

      // The whole disk is refused at the path field, nothing saved.
      await newStorage(page, srv, "local");
      await page.fill("input[name=name]", "everything");
      await page.fill("input[name=path]", "/");
      await page.click("button[type=submit]");
      const rootError = page.locator("label[data-field=path] .field-error");
      await rootError.waitFor();
      assert.equal((await rootError.textContent()).trim(),
        "A storage cannot be the whole of its backend. Enter a sub-folder for the path or prefix, such as vesmora or data/files.");
      assert.equal(sql(srv, "SELECT count(*) FROM storages"), "1");
      await page.screenshot({ path: join(ARTEFACTS, "storages-root-refused.png"), fullPage: true });

      // Every driver's form marks its required fields, no more, no less.
      const token = await session(srv);
      const drivers = (await call(srv, token, "GET", "/api/admin/storage-drivers")).body;
      assert.equal(drivers.length, 6);
      for (const d of drivers) {
        await page.selectOption("select[name=driver]", d.driver);
        await page.waitForSelector(`label[data-field="${d.fields[0].key}"]`);
        const marked = await page.$$eval("fieldset.fields label[data-field]:has(.required), details.advanced label[data-field]:has(.required)",
          (ls) => ls.map((l) => l.dataset.field).sort());
        const want = d.fields.filter((f) => f.required).map((f) => f.key).sort();
        assert.deepEqual(marked, want, d.driver);
      }

      if (peer.skip) {
        t.diagnostic(`the WebDAV part is skipped: ${peer.skip}`);
        return;
      }
      // A WebDAV storage with a password.
      await newStorage(page, srv, "webdav");
      await page.fill("input[name=name]", "dav");
      await page.fill("input[name=url]", peer.url);
      await page.fill("input[name=user]", DAV_USER);
      // A wrong password: the test says so in a sentence.
      await page.fill("input[name=password]", "not-the-password");
      await page.fill("input[name=root]", "files");
      await page.click("button.test-connection");
      await page.waitForSelector(".probe .probe-error");
      assert.equal((await page.textContent(".probe .probe-error")).trim(),
        "The connection failed: the server refused the user name or password. Check them and try again.");
      await page.screenshot({ path: join(ARTEFACTS, "storages-probe-refused.png"), fullPage: true });
      // A required field left empty is refused before anything is tried,
      // as Add would refuse it.
      await page.fill("input[name=password]", DAV_PASSWORD);
      await page.fill("input[name=url]", "");
      await page.click("button.test-connection");
      await page.locator("label[data-field=url] .field-error:text-is('This is needed.')").waitFor();
      assert.equal(await page.$(".probe"), null, "nothing was tested");
      await page.fill("input[name=url]", peer.url);
      await page.click("button.test-connection");
      await page.waitForSelector(".probe .probe-ok");
      await page.click("button[type=submit]");
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector(row("dav"));
      assert.equal((await page.textContent(`${row("dav")} td.mode`)).trim(), "Scan every 15 min");
      answers.length = 0;
      await page.reload();
      await page.waitForSelector(row("dav"));
      await page.click(`${row("dav")} a`);
      await page.waitForURL(/\/admin\/storages\/\d+$/);
      await page.waitForSelector("input[name=password]");
      assert.equal(await page.getAttribute("input[name=password]", "placeholder"), "saved");
      assert.ok(!(await page.content()).includes(DAV_PASSWORD), "the page holds no password");
      assert.ok(answers.length > 0 && answers.every((a) => !a.includes(DAV_PASSWORD)), "no answer holds the password");
      assert.equal(sql(srv, `SELECT count(*) FROM storages WHERE instr(config_json, '${DAV_PASSWORD}') > 0`), "0");

      // Another address with the password left as saved: refused at the
      // password field, nothing saved.
      const before = sql(srv, "SELECT config_json FROM storages WHERE name = 'dav'");
      await page.fill("input[name=url]", "https://elsewhere.example.test/dav/");
      await page.click("button[type=submit]");
      const passwordError = page.locator("label[data-field=password] .field-error");
      await passwordError.waitFor();
      assert.equal((await passwordError.textContent()).trim(),
        "The address changed: type password again. A saved password or key is only sent to the address it was saved for.");
      assert.equal(sql(srv, "SELECT config_json FROM storages WHERE name = 'dav'"), before);
      await page.screenshot({ path: join(ARTEFACTS, "storages-secret-needed.png"), fullPage: true });

      // Reordered, the order holds after a reload.
      await page.click("a:has-text('All storages')");
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector(row("dav"));
      await page.click(`${row("dav")} button.up`);
      await page.waitForSelector(".notice:has-text('dav moved')");
      await page.reload();
      await page.waitForSelector(row("dav"));
      assert.deepEqual(await page.$$eval("tbody tr", (rs) => rs.map((r) => r.dataset.name)), ["dav", "loc"]);
      await page.keyboard.press("Tab");
      await page.screenshot({ path: join(ARTEFACTS, "storages-list.png"), fullPage: true });
    }));

  test("in Turkish: the list and a form", (t) =>
    onFreshServer(t, { name: "browser_storages_tr", locale: "tr-TR", env: SECRET_ENV }, async (page, srv) => {
      await speak(srv, "tr");
      const folder = folderOfThree("browser_storages_tr_folder");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.click('.admin-nav a:has-text("Depolamalar")');
      await page.waitForURL(`${srv.origin}/admin/storages`);
      assert.equal((await page.textContent(".admin-main h1")).trim(), "Depolamalar");
      await page.click("a.new-storage");
      await page.selectOption("select[name=driver]", "local");
      await page.fill("input[name=name]", "yerel");
      await page.fill("input[name=path]", folder);
      assert.equal((await page.textContent("label[data-field=path] > span")).trim(), "Dosya sistemi yolu *");
      await page.waitForSelector(".advice li:has-text('Klasörler açıldıklarında listelenir')");
      await page.screenshot({ path: join(ARTEFACTS, "storages-new-local-tr.png"), fullPage: true });
      await page.click("button[type=submit]");
      await page.waitForSelector(".notice:has-text('yerel depolaması eklendi.')");
      await page.screenshot({ path: join(ARTEFACTS, "storages-list-tr.png"), fullPage: true });
    }));
});
