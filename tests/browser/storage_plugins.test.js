// Storage plug-ins in the storage form, as an administrator meets them in
// Chromium: the reference plug-in put in the data folder's plugins folder
// is offered in the driver select by the label it describes, its form is
// drawn from its fields, a storage "P" on it over a folder of three files
// is added, opened in the file manager and uploaded to; a plug-in that has
// no self-test and lies about modification times is probed when a storage
// on it is saved: under "enforce" the failed check is shown as a sentence
// and nothing is added, under "warn" (in Turkish) it is added with a notice
// naming the failed check.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, row as fileRow } from "./drive.js";
import { ARTEFACTS, TMP, call, eventually, intoAdministration, session, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const DIRPLUG = new URL("../plugins/dirplug.py", import.meta.url).pathname;

// A folder of three files outside the server's own folders.
function folderOfThree(name) {
  const dir = join(TMP, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  for (const f of ["a.txt", "b.txt", "c.txt"]) writeFileSync(join(dir, f), f);
  return dir;
}

// Stops the server, installs the reference plug-in under each name with
// its catalogue row, starts it again and waits for the drivers the running
// ones register.
async function withPlugins(srv, names, running) {
  await srv.halt();
  for (const name of names) {
    const folder = join(srv.dir, "data", "plugins", name);
    mkdirSync(folder, { recursive: true });
    copyFileSync(DIRPLUG, join(folder, "dirplug"));
    chmodSync(join(folder, "dirplug"), 0o755);
    const sha = createHash("sha256").update(readFileSync(join(folder, "dirplug"))).digest("hex");
    sql(srv, `INSERT INTO plugins(name, kind, binary_path, sha256, enabled) VALUES('${name}', 'binary', 'dirplug', '${sha}', 1)`);
  }
  await srv.restart();
  const token = await session(srv);
  await eventually(async () => {
    const drivers = (await call(srv, token, "GET", "/api/admin/storage-drivers")).body.map((d) => d.driver);
    return running.every((d) => drivers.includes(d));
  }, "the plug-in drivers registered", 30000);
}

async function newStorage(page, srv, driver) {
  await page.goto(`${srv.origin}/admin/storages/new`);
  await page.waitForSelector("select[name=driver]");
  await page.selectOption("select[name=driver]", driver);
  await page.waitForSelector("input[name=name]");
}

describe("storage plug-ins in the storage form", () => {
  test("a plug-in's driver offered, a storage on it used in the file manager, a lying plug-in refused", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins" }, async (page, srv) => {
      const folder = folderOfThree("browser_storage_plugins_folder");
      await withPlugins(srv, ["dirplug", "dirplug-noselftest-liemtime"], ["plugin:dirplug", "plugin:dirplug-noselftest-liemtime"]);
      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Storages")');
      await page.waitForURL(`${srv.origin}/admin/storages`);

      await newStorage(page, srv, "plugin:dirplug");
      const options = await page.$$eval("select[name=driver] option", (os) => os.map((o) => o.textContent.trim()));
      assert.ok(options.includes("Folder on the plug-in's machine (plug-in)"), options.join(" | "));
      // The form is the plug-in's: its fields with the labels it gave.
      assert.equal((await page.textContent("label[data-field=root] > span")).trim(), "Folder *");
      await page.fill("input[name=name]", "P");
      await page.fill("input[name=root]", folder);
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-form.png"), fullPage: true });
      await page.click("button[type=submit]");
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector(".notice:has-text('The storage P was added.')");
      assert.equal(sql(srv, "SELECT driver FROM storages WHERE name = 'P'"), "plugin:dirplug");

      // In the file manager like any other storage.
      await page.goto(`${srv.origin}/drive/P`);
      await eventually(async () => {
        await page.reload();
        await page.waitForSelector("[role=listbox]");
        return (await listed(page)).join() === "a.txt,b.txt,c.txt";
      }, "the three files listed", 30000);
      await page.setInputFiles("input.chooser", { name: "d.txt", mimeType: "text/plain", buffer: Buffer.from("the fourth") });
      await page.waitForSelector(fileRow("d.txt"));
      await eventually(() => existsSync(join(folder, "d.txt")) && readFileSync(join(folder, "d.txt"), "utf8") === "the fourth",
        "the upload in the plug-in's folder");
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-files.png"), fullPage: true });

      // No self-test, so its claims are probed now: the lie refuses it.
      await newStorage(page, srv, "plugin:dirplug-noselftest-liemtime");
      await page.fill("input[name=name]", "L");
      await page.fill("input[name=root]", folder);
      await page.click("button[type=submit]");
      const failed = page.locator(".failed-checks");
      await failed.waitFor();
      assert.equal((await failed.locator("p").textContent()).trim(),
        "The plug-in does not do everything it says it can, so the storage was not saved. These checks failed:");
      const item = (await failed.locator("li[data-check=set_mtime]").textContent()).trim();
      assert.ok(item.startsWith("Setting a modification time: set_mtime was accepted but Stat still reports "), item);
      assert.equal(await failed.locator("li").count(), 1);
      assert.equal(sql(srv, "SELECT count(*) FROM storages WHERE name = 'L'"), "0");
      assert.equal(new URL(page.url()).pathname, "/admin/storages/new");
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-refused.png"), fullPage: true });
    }));

  test("in Turkish, under the warn mode: saved with a notice of the failed check", (t) =>
    onFreshServer(t, { name: "browser_storage_plugins_tr", locale: "tr-TR", env: { TAVMO_PLUGIN_CONFORMANCE: "warn" } }, async (page, srv) => {
      const folder = folderOfThree("browser_storage_plugins_tr_folder");
      await speak(srv, "tr");
      await withPlugins(srv, ["dirplug-noselftest-liemtime"], ["plugin:dirplug-noselftest-liemtime"]);
      await intoAdministration(page, srv, "", "Yönetim");
      await page.click('.admin-nav a:has-text("Depolamalar")');
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await newStorage(page, srv, "plugin:dirplug-noselftest-liemtime");
      const options = await page.$$eval("select[name=driver] option", (os) => os.map((o) => o.textContent.trim()));
      assert.ok(options.includes("Folder on the plug-in's machine (eklenti)"), options.join(" | "));
      await page.fill("input[name=name]", "L");
      await page.fill("input[name=root]", folder);
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-form-tr.png"), fullPage: true });
      await page.click("button[type=submit]");
      await page.waitForURL(`${srv.origin}/admin/storages`);
      await page.waitForSelector(
        ".notice:has-text('L depolaması eklendi, ancak eklenti kendi denetimlerinden bazılarını geçemedi: Değişiklik zamanını ayarlama.')");
      assert.equal(sql(srv, "SELECT driver FROM storages WHERE name = 'L'"), "plugin:dirplug-noselftest-liemtime");
      await page.screenshot({ path: join(ARTEFACTS, "storage-plugins-warned-tr.png"), fullPage: true });
    }));
});
