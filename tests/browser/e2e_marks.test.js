// End-to-end encrypted folders, files and vaults as the file manager shows
// them, in Chromium with vaults on: a folder holding a key file carries the
// lock badge (with its sentence as the tooltip) in the listing and in
// search results, and so do the files inside it and a lone .tve file; a
// vault carries the vault badge; an encrypted file offers no "Open with"
// nor an editor, and opens to a sentence instead of a preview; a copy into the encrypted
// folder is refused with the guard's sentence. Then the same in Turkish.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, TMP, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const TOOL = process.env.TAVMO_E2E_VECTORS;
const picker = "form.folder-picker";

// A vault's key file as a client makes it.
function vaultKeyFile() {
  const dir = mkdtempSync(join(TMP, "browser_e2e_marks_vault_"));
  execFileSync(TOOL, ["vault-init", "--password", "vault pw", "--key-only", join(dir, "v")]);
  return readFileSync(join(dir, "v", ".tavmo-e2e.json"), "utf8");
}

const badge = (name, kind) => `${row(name)} .fm-badge-${kind}`;

async function search(page, text) {
  await page.fill("input[type=search]", text);
  await page.keyboard.press("Enter");
  await page.waitForSelector(".fm-row .fm-where");
}

describe("encrypted marks", () => {
  test("badges in the listing and search, no Open with, a refused copy in a sentence", (t) =>
    onFreshServer(t, {
      name: "browser_e2e_marks",
      env: { TAVMO_E2E_VAULT: "1" },
      dirs: ["v1/v/idx"],
      files: {
        "report.pdf": "%PDF-1.7 plain\n",
        "sealed.tve": "tavmotve sealed\n",
        "safe/.tavmo-e2e.json": "{\"v\":2}",
        "safe/minutes.txt": "ciphertext\n",
        "v1/.tavmo-e2e.json": vaultKeyFile(),
      },
    }, async (page, srv, ctx, seen) => {
      // Listing the folders catalogues their key files.
      await openDrive(page, srv, "/drive/local/v1");
      await eventually(async () => (await listed(page)).includes("v"), "the vault's listing");
      await page.goto(`${srv.origin}/drive/local/safe`);
      await eventually(async () => (await listed(page)).includes("minutes.txt"), "the encrypted folder's listing");
      await eventually(async () => (await page.$(badge("minutes.txt", "lock"))) !== null, "the lock badge inside");
      await page.goto(`${srv.origin}/drive/local/`);
      await eventually(async () => (await listed(page)).includes("report.pdf"), "the top listing");

      const lockText = "End-to-end encrypted: the server cannot open this";
      assert.equal(await page.getAttribute(badge("safe", "lock"), "title"), lockText);
      assert.equal(await page.getAttribute(badge("sealed.tve", "lock"), "title"), lockText);
      assert.ok((await page.getAttribute(badge("v1", "vault"), "title")).startsWith("Vault: end-to-end encrypted"));
      assert.equal(await page.$(`${row("report.pdf")} .fm-badge-lock`), null);
      assert.equal(await page.$(`${row("report.pdf")} .fm-badge-vault`), null);

      // "Open with" is there for a plain file and absent for an encrypted one.
      await page.click(row("report.pdf"));
      assert.ok(await page.$("[role=toolbar] button[name=open_with]"));
      await page.click(row("sealed.tve"));
      await eventually(async () => (await page.$("[role=toolbar] button[name=open_with]")) === null, "no Open with");
      // Opened, it says why there is nothing to show, and asks for nothing.
      await page.dblclick(row("sealed.tve"));
      await page.waitForSelector("[role=dialog] .e2e-note");
      assert.ok((await page.textContent("[role=dialog] .e2e-note")).startsWith("This file is end-to-end encrypted"));
      assert.equal(await page.$("[role=dialog] button[name=edit]"), null);
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-preview.png") });
      await page.keyboard.press("Escape");
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-listing.png") });

      // Search results carry the same badges.
      await search(page, "minutes");
      await page.waitForSelector(badge("minutes.txt", "lock"));
      assert.equal(await page.getAttribute(badge("minutes.txt", "lock"), "title"), lockText);
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-search.png") });
      await page.keyboard.press("Escape");
      await page.goto(`${srv.origin}/drive/local/`);
      await eventually(async () => (await listed(page)).includes("report.pdf"), "the top listing again");

      // A copy into the encrypted folder: the guard's sentence, nothing copied.
      await page.click(row("report.pdf"));
      await page.click("[role=toolbar] button[name=copy_to]");
      await page.waitForSelector(`${picker} .picker-folder:text-is("safe")`);
      await page.click(`${picker} .picker-folder:text-is("safe")`);
      await page.waitForSelector(`${picker} p.hint:text-is("Into local/safe")`);
      await page.click(`${picker} button[name=pick]`);
      await page.waitForSelector(".banner");
      assert.equal((await page.textContent(".banner")).trim(),
        "report.pdf: cannot move or copy a file into an encrypted folder: the server has no key, so the file would be " +
        "stored unencrypted inside it. Upload it through the web UI with the folder unlocked instead.");
      assert.ok(!existsSync(join(srv.files, "safe", "report.pdf")));
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-copy-refused.png") });

      // In Turkish.
      await speak(srv, "tr");
      await page.goto(`${srv.origin}/drive/local/`);
      await eventually(async () => (await page.$(badge("safe", "lock"))) !== null, "the top listing in Turkish");
      await eventually(async () => (await page.getAttribute(badge("safe", "lock"), "title")) === "Uçtan uca şifreli: sunucu bunu açamaz",
        "the Turkish tooltip");
      assert.ok((await page.getAttribute(badge("v1", "vault"), "title")).startsWith("Kasa: uçtan uca şifreli"));
      await page.dblclick(row("sealed.tve"));
      await page.waitForSelector("[role=dialog] .e2e-note");
      assert.ok((await page.textContent("[role=dialog] .e2e-note")).startsWith("Bu dosya uçtan uca şifreli"));
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-preview-tr.png") });
      await page.keyboard.press("Escape");
      await page.screenshot({ path: join(ARTEFACTS, "e2e-marks-listing-tr.png") });

      // The only console error is the refused copy.
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["409 /api/files/copy"],
      );
    }));
});
