// A selection downloaded as one ZIP in Chromium: the archive the page
// fetches passes unzip -t and holds the selected files with their bytes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, test } from "node:test";
import { listed, openDrive, row } from "./drive.js";
import { withChromium } from "./harness.js";

const onFreshServer = withChromium();

describe("zip", () => {
  test("a selection downloaded as ZIP", (t) =>
    onFreshServer(t, { name: "browser_zip", files: { "Docs/a.txt": "alpha\n", "Docs/b.txt": "bravo\n", "Docs/c.txt": "charlie\n" } }, async (page, srv, ctx, seen) => {
      await openDrive(page, srv, "/drive/local/Docs");
      assert.deepEqual(await listed(page), ["a.txt", "b.txt", "c.txt"]);
      await page.click(row("a.txt"));
      await page.click(row("c.txt"), { modifiers: ["Control"] });
      const download = page.waitForEvent("download");
      await page.click("[role=toolbar] button[name=zip]");
      const got = await download;
      const file = await got.path();
      execFileSync("unzip", ["-tq", file]);
      const names = execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).trim().split("\n").sort();
      assert.deepEqual(names, ["a.txt", "c.txt"]);
      assert.equal(execFileSync("unzip", ["-p", file, "c.txt"], { encoding: "utf8" }), "charlie\n");
      assert.deepEqual(seen.console, []);
    }));
});
