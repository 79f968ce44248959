// The signing authority in Chromium on a server with a secret key: the
// live authority made on first look with its certificate downloaded, a
// certificate that is no authority refused with the server's sentence, an
// authority of one's own imported with the advice about its usages, and
// the live one retired after a confirmation. Without a secret key the page
// says signing is not available. In Turkish the same page. No script
// error, no foreign request, no console error but the refusals the test
// provokes; screenshots kept.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, intoAdministration, speak, withChromium } from "./harness.js";

const onFreshServer = withChromium();
const KEY = { TAVMO_SECRET_KEY: "browser signing test key of 32 bytes!" };

// A certificate and its key made by openssl in dir; extra: -addext lines.
function pair(dir, name, subject, extra) {
  execFileSync("/bin/sh", ["-c", `cd '${dir}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 ` +
    `-subj '${subject}' ${extra} -keyout ${name}.key -out ${name}.pem 2>/dev/null`], { env: { PATH: "/usr/bin:/bin" } });
  return { cert: join(dir, `${name}.pem`), key: join(dir, `${name}.key`) };
}

async function openSigning(page, srv, admin, apps, signing) {
  await intoAdministration(page, srv, "", admin);
  await page.click(`.admin-nav a:has-text("${apps}")`);
  await page.waitForURL(`${srv.origin}/admin/apps`);
  await page.click(`a.signing-link:has-text("${signing}")`);
  await page.waitForURL(`${srv.origin}/admin/apps/signing`);
}

const text = async (page, sel) => (await page.textContent(sel)).trim();
const unexpected = (lines) => lines.filter((l) => !/status of (400|503)/.test(l));

describe("the signing authority page", () => {
  test("download, a refused certificate, an import with advice, retiring", (t) =>
    onFreshServer(t, { name: "browser_apps_signing", env: KEY }, async (page, srv, ctx, seen) => {
      await openSigning(page, srv, "Administration", "Apps", "Signing authority");
      await page.waitForSelector(".app-signing dd.subject");
      assert.match(await text(page, ".app-signing dd.subject"), /CN=tavmo signing CA/);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("a.download")]);
      assert.equal(download.suggestedFilename(), "tavmo-signing-ca.pem");
      const saved = join(srv.dir, "downloaded.pem");
      await download.saveAs(saved);
      assert.match(readFileSync(saved, "utf8"), /^-----BEGIN CERTIFICATE-----/);
      await page.screenshot({ path: join(ARTEFACTS, "apps-signing.png"), fullPage: true });

      const leaf = pair(srv.dir, "leaf", "/CN=leaf", "-addext basicConstraints=CA:FALSE");
      await page.setInputFiles('.import input[name="cert"]', leaf.cert);
      await page.setInputFiles('.import input[name="key"]', leaf.key);
      await page.click("button.import-submit");
      await page.waitForSelector(".import .field-error");
      assert.equal(await text(page, ".import .field-error"),
        "This certificate authority cannot be used: this certificate is not a certificate authority (basicConstraints CA:TRUE is missing)");

      const own = pair(srv.dir, "own", "/CN=Our CA", "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
      await page.setInputFiles('.import input[name="cert"]', own.cert);
      await page.setInputFiles('.import input[name="key"]', own.key);
      await page.click("button.import-submit");
      await page.waitForSelector('.app-signing .notice:has-text("is the signing authority now.")');
      assert.equal(await text(page, ".app-signing dd.subject"), "CN=Our CA");
      assert.equal(await page.locator(".warnings li").count(), 1, "advice about its usages");
      assert.equal(await page.locator(".earlier li").count(), 1);
      await page.screenshot({ path: join(ARTEFACTS, "apps-signing-imported.png"), fullPage: true });
      assert.ok(!(await page.content()).includes(readFileSync(own.key, "utf8").split("\n")[1]), "no line of the key on the page");

      await page.click("button.rotate");
      await page.waitForSelector("dialog[open] button.rotate-submit");
      await page.screenshot({ path: join(ARTEFACTS, "apps-signing-rotate.png"), fullPage: true });
      await page.click("dialog[open] button.rotate-submit");
      await page.waitForSelector('.app-signing .notice:has-text("The authority was retired")');
      await page.waitForFunction(() => document.querySelector(".app-signing dd.subject")?.textContent.includes("CN=tavmo signing CA"));
      assert.equal(await page.locator(".earlier li").count(), 2);

      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(seen.foreign, [], "foreign requests");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    }));

  test("without a secret key, and in Turkish", (t) =>
    onFreshServer(t, { name: "browser_apps_signing_tr", locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await speak(srv, "tr");
      await openSigning(page, srv, "Yönetim", "Uygulamalar", "İmza yetkilisi");
      await page.waitForSelector(".app-signing .banner");
      const said = await text(page, ".app-signing .banner");
      assert.ok(said.includes("TAVMO_SECRET_KEY") && !said.includes("signing_unavailable"), said);
      assert.equal(await text(page, ".app-signing h2"), "İmza yetkilisi");
      await page.screenshot({ path: join(ARTEFACTS, "apps-signing-tr.png"), fullPage: true });
      assert.deepEqual(seen.errors, [], "script errors");
      assert.deepEqual(unexpected(seen.console), [], "console errors");
    }));
});
