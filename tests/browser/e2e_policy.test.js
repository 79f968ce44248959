// The encryption policy in the file manager's uploads, in Chromium: with
// the policy off, an upload holding a folder key file shows for that file
// the reason in a sentence (never its code) and the other files of the
// same upload arrive; the same in Turkish.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openDrive } from "./drive.js";
import { ARTEFACTS, eventually, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const jobState = (name) => `.fm-uploads li.job:has([role=progressbar][aria-label="${name}"]) .job-state`;

async function uploadFiles(page, files) {
  const chooser = page.waitForEvent("filechooser");
  await page.click("[role=toolbar] button:has-text('Upload'), [role=toolbar] button:has-text('Yükle')");
  await (await chooser).setFiles(files);
}

const keyFile = { name: ".tavmo-e2e.json", mimeType: "application/json", buffer: Buffer.from('{"version":1}') };

describe("the encryption policy", () => {
  test("an upload refused by the policy says why and the rest arrives", (t) =>
    onFreshServer(t, { name: "browser_e2e_policy", dirs: ["Vault", "Kasa"] }, async (page, srv, ctx, seen) => {
      sql(srv, "INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('e2e.policy', 'off')");
      await openDrive(page, srv, "/drive/local/Vault");
      await uploadFiles(page, [keyFile, { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("plain\n") }]);
      await eventually(async () => ((await page.textContent(jobState(".tavmo-e2e.json")).catch(() => "")) || "").includes("turned off"), "the refusal");
      assert.equal((await page.textContent(jobState(".tavmo-e2e.json"))).trim(), "Encryption is turned off on this server.");
      await eventually(() => existsSync(join(srv.files, "Vault", "notes.txt")), "the other file");
      assert.ok(!existsSync(join(srv.files, "Vault", ".tavmo-e2e.json")));
      await page.screenshot({ path: join(ARTEFACTS, "e2e-policy-refused.png") });

      await speak(srv, "tr");
      await page.goto(`${srv.origin}/drive/local/Kasa`);
      await page.waitForSelector("[role=listbox]");
      await uploadFiles(page, [keyFile]);
      await eventually(async () => ((await page.textContent(jobState(".tavmo-e2e.json")).catch(() => "")) || "").includes("kapalı"), "the refusal in Turkish");
      assert.equal((await page.textContent(jobState(".tavmo-e2e.json"))).trim(), "Şifreleme bu sunucuda kapalı.");
      await page.screenshot({ path: join(ARTEFACTS, "e2e-policy-refused-tr.png") });
      assert.ok(!existsSync(join(srv.files, "Kasa", ".tavmo-e2e.json")));

      // The only console errors are the two refusals.
      assert.deepEqual(
        seen.console.map((l) => /status of (\d+).*?(\/api\/[^?\s]+)/.exec(l)?.slice(1).join(" ") ?? l),
        ["403 /api/files/manager", "403 /api/files/manager"],
      );
    }));
});
