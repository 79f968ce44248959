// Thirty photos in the grid load no original: tiles show the listing's
// thumbnail address, or a type tile while there is none, and only the
// preview fetches the file itself.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, withChromium } from "./harness.js";

const onFreshServer = withChromium();

describe("the grid", () => {
  const files = {};
  for (let i = 1; i <= 30; i++) files[`Photos/photo${String(i).padStart(2, "0")}.jpg`] = randomBytes(1600 * 1024);
  test("thirty photos: no original, little image data", (t) =>
    onFreshServer(t, { name: "browser_grid", env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" }, files }, async (page, srv) => {
      const images = [];
      const originals = [];
      page.on("response", async (res) => {
        const u = new URL(res.url());
        const q = u.searchParams.get("q") || u.searchParams.get("action") || "";
        if (["preview", "download"].includes(q) || u.pathname.startsWith("/api/files/read")) originals.push(res.url());
        if (res.request().resourceType() === "image") {
          const body = await res.body().catch(() => Buffer.alloc(0));
          images.push(body.length);
        }
      });
      await openDrive(page, srv, "/drive/Files/Photos");
      await eventually(async () => (await listed(page)).length === 30, "thirty tiles");
      // Scroll through the whole grid, as a person looking at it would.
      for (let y = 0; y < 6; y++) {
        await page.mouse.wheel(0, 600);
        await page.waitForTimeout(150);
      }
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(ARTEFACTS, "grid-photos.png"), fullPage: true });
      assert.deepEqual(originals, [], "no original for a tile");
      const total = images.reduce((a, b) => a + b, 0);
      assert.ok(total <= 3 * 1024 * 1024, `image bytes ${total}`);

      // The preview is what loads the file.
      await page.dblclick(row("photo07.jpg"));
      await page.waitForSelector("[role=dialog] img");
      await eventually(() => originals.length === 1, "the preview's one request");
      assert.match(originals[0], /q=preview/);
      assert.match(decodeURIComponent(originals[0]), /Photos\/photo07\.jpg/);
    }));
});
