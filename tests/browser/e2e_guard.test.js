// Moves across an end-to-end encrypted folder's edge in the file manager,
// in Chromium: a plain file dragged onto a folder that holds a key file is
// refused with the server's sentence (in English, then in Turkish for an
// account that speaks it) and nothing moves, before and after a reload; a
// move inside the encrypted folder goes ahead.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();

// Drags name onto folder and confirms; gives the dialog's refusal.
async function refusedMove(page, name, folder) {
  await page.dragAndDrop(row(name), row(folder));
  await page.waitForSelector("[role=dialog] button[type=submit]");
  await page.click("[role=dialog] button[type=submit]");
  await page.waitForSelector("[role=dialog] [role=alert]");
  return (await page.textContent("[role=dialog] [role=alert]")).trim();
}

describe("encrypted folders", () => {
  test("a move into one is refused in a sentence; a move inside one goes ahead", (t) =>
    onFreshServer(t, {
      name: "browser_e2e_guard",
      dirs: ["safe/sub"],
      files: { "report.pdf": "%PDF-1.7 plain\n", "safe/.tavmo-e2e.json": "{\"version\":1}", "safe/a.txt": "ciphertext\n" },
    }, async (page, srv, ctx, seen) => {
      // The encrypted folder is listed once, so its key file is catalogued.
      await openDrive(page, srv, "/drive/local/safe");
      await eventually(async () => (await listed(page)).includes("a.txt"), "the encrypted folder's listing");
      await page.goto(`${srv.origin}/drive/local/`);
      await eventually(async () => (await listed(page)).includes("report.pdf"), "the top listing");

      const said = await refusedMove(page, "report.pdf", "safe");
      assert.equal(said,
        "report.pdf: cannot move or copy a file into an encrypted folder: the server has no key, so the file would be " +
        "stored unencrypted inside it. Upload it through the web UI with the folder unlocked instead.");
      await page.screenshot({ path: join(ARTEFACTS, "e2e-guard-refused.png") });
      await page.keyboard.press("Escape");
      await page.reload();
      await eventually(async () => (await listed(page)).includes("report.pdf"), "the file still here after a reload");
      assert.ok(existsSync(join(srv.files, "report.pdf")));
      assert.ok(!existsSync(join(srv.files, "safe", "report.pdf")));

      // Inside the encrypted folder a move is a move.
      await page.dblclick(row("safe"));
      await eventually(async () => (await listed(page)).includes("sub"), "the encrypted folder");
      await page.dragAndDrop(row("a.txt"), row("sub"));
      await page.click("[role=dialog] button[type=submit]");
      await eventually(() => existsSync(join(srv.files, "safe", "sub", "a.txt")), "the move inside");
      await eventually(async () => !(await listed(page)).includes("a.txt"), "the listing without the moved file");

      // In Turkish, from the message catalogue.
      await speak(srv, "tr");
      await page.goto(`${srv.origin}/drive/local/`);
      await eventually(async () => (await listed(page)).includes("report.pdf"), "the top listing in Turkish");
      const tr = await refusedMove(page, "report.pdf", "safe");
      assert.ok(tr.startsWith("report.pdf: bir dosya şifreli bir klasöre taşınamaz veya kopyalanamaz"), tr);
      await page.screenshot({ path: join(ARTEFACTS, "e2e-guard-refused-tr.png") });
      assert.ok(existsSync(join(srv.files, "report.pdf")));

      // The only console errors are the two refusals.
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["409 /api/files/manager", "409 /api/files/manager"],
      );
    }));
});
