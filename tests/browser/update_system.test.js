// Software updates on the system page in Chromium, against the project's
// release feed: a container install checks now, sees the newest release
// with its notes and the steps to upgrade by hand (it cannot replace its
// own image, so it offers no Install); a plain executable offers Install
// behind a confirmation (cancelled here: the server under test runs the
// build's own executable); a feed that cannot be reached is said in a
// sentence; and the page in Turkish.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { ARTEFACTS, TMP, intoAdministration, speak, withChromium } from "./harness.js";

const FEED = fileURLToPath(new URL("../../scripts/release-feed-private.sh", import.meta.url));
const SIGN = fileURLToPath(new URL("../../scripts/sign-manifest.sh", import.meta.url));
const onFreshServer = withChromium();
const dir = join(TMP, "browser_update_feed");
let feed = { skip: "the release feed did not start" };

before(() => {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  execFileSync("bash", [FEED, "start", dir], { stdio: "ignore" });
  let skip = "";
  try {
    skip = readFileSync(join(dir, "skip"), "utf8").trim();
  } catch {}
  if (skip) {
    feed = { skip };
    return;
  }
  const port = readFileSync(join(dir, "port"), "utf8").trim();
  const key = join(dir, "release.pem");
  execFileSync("bash", [SIGN, "new-key", key], { stdio: "ignore" });
  const pub = execFileSync("bash", [SIGN, "public-key", key]).toString().trim();
  const manifest = join(dir, "www", "stable.json");
  writeFileSync(manifest, JSON.stringify({
    channel: "stable",
    releases: [
      { version: "0.1.1", date: "2026-12-01", auto_ok: false },
      { version: "0.2.0", date: "2026-12-20", auto_ok: false, migrations: true, severity: "security", notes: "Faster listings and a fix for shared links." },
    ],
  }));
  execFileSync("bash", [SIGN, "sign", key, manifest], { stdio: "ignore" });
  feed = { base: `https://localhost:${port}`, pub, ca: join(dir, "ca.pem") };
});
after(() => {
  try {
    execFileSync("bash", [FEED, "stop", dir], { stdio: "ignore" });
  } catch {}
});

function envFor(mode, url = `${feed.base}/stable.json`) {
  return {
    TAVMO_UPDATE_MANIFEST_URL: url,
    TAVMO_UPDATE_PUBLIC_KEY: feed.pub,
    TAVMO_UPDATE_POLICY: "patch",
    SSL_CERT_FILE: feed.ca,
    TAVMO_INSTALL_MODE: mode,
  };
}

async function openSystem(page, srv, admin, system) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${system}")`);
  await page.waitForURL(`${srv.origin}/admin/system`);
  await page.waitForSelector("section.update .policy");
}

describe("software updates in a browser", () => {
  test("a container checks now and gets the steps by hand", (t) => {
    if (feed.skip) return t.skip(feed.skip);
    return onFreshServer(t, { name: "browser_update_container", env: envFor("docker") }, async (page, srv) => {
      await openSystem(page, srv, "Administration", "System");
      const panel = page.locator("section.update");
      assert.match(await panel.locator(".policy").textContent(), /a container cannot replace its own image/);
      await panel.locator("button:has-text('Check now')").click();
      await panel.locator("h3:has-text('Newest release: 0.2.0')").waitFor();
      await panel.locator(".badge:has-text('Security fix')").waitFor();
      await panel.locator(".notes:has-text('Faster listings')").waitFor();
      await panel.locator("text=Releases passed over on the way: 0.1.1").waitFor();
      const steps = await panel.locator(".steps textarea").inputValue();
      assert.match(steps, /^# back up your database and data directory first\n/);
      assert.match(steps, /docker compose pull tavmo/);
      assert.equal(await panel.locator("button:has-text('Install')").count(), 0, "a container offers no Install");
      await page.screenshot({ path: join(ARTEFACTS, "update-container.png"), fullPage: true });
    });
  });

  test("a plain executable asks before it installs", (t) => {
    if (feed.skip) return t.skip(feed.skip);
    return onFreshServer(t, { name: "browser_update_binary", env: envFor("binary") }, async (page, srv) => {
      await openSystem(page, srv, "Administration", "System");
      const panel = page.locator("section.update");
      await panel.locator("button:has-text('Check now')").click();
      const install = panel.locator("button:has-text('Install 0.2.0')");
      await install.waitFor();
      await install.focus();
      await page.keyboard.press("Enter");
      await panel.locator(".confirm:has-text('Install version 0.2.0 now?')").waitFor();
      await page.screenshot({ path: join(ARTEFACTS, "update-confirm.png"), fullPage: true });
      await panel.locator(".confirm button:has-text('Cancel')").click();
      await install.waitFor();
      assert.equal(await panel.locator(".restart").count(), 0);
    });
  });

  test("a feed that cannot be reached, in Turkish", (t) => {
    if (feed.skip) return t.skip(feed.skip);
    return onFreshServer(
      t,
      { name: "browser_update_tr", env: envFor("binary", "https://127.0.0.1:9/stable.json"), locale: "tr-TR" },
      async (page, srv) => {
        await speak(srv, "tr");
        await openSystem(page, srv, "Yönetim", "Sistem");
        const panel = page.locator("section.update");
        await panel.locator("h2:has-text('Yazılım güncellemeleri')").waitFor();
        assert.match(await panel.locator(".policy .badge").textContent(), /İlke: yamaları kur/);
        await panel.locator("button:has-text('Şimdi denetle')").click();
        await panel.locator(".notice.error:has-text('Son sürüm denetimi başarısız oldu')").waitFor();
        await page.screenshot({ path: join(ARTEFACTS, "update-unreachable-tr.png"), fullPage: true });
      },
    );
  });
});
