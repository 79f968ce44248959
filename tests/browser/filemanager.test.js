// The browser application of the real executable, as a person uses it in
// Chromium: sign-in, the file manager's listing, upload, new folder,
// delete into the trash, sign-out, the two-factor step, the language, and
// the base path.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, eventually, signIn, signOut, withChromium } from "./harness.js";
import { totp } from "./server.js";
import { ROWS, listed, row, selected } from "./drive.js";

const KEY = "browser test key of thirty-two b";

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p));
    else out.push(p);
  }
  return out;
}

// A loopback port with nobody listening.
async function closedPort() {
  const { createServer } = await import("node:net");
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const onFreshServer = withChromium();

describe("the file manager in a browser", () => {
  test("under a base path: sign-in, listing, upload, new folder, rename, move, trash, sign-out", (t) =>
    onFreshServer(t, { name: "browser_base", env: { TAVMO_BASE_PATH: "/files" }, dirs: ["Documents", "Photos"] }, async (page, srv) => {
      // A fresh server: the address lands on the sign-in page, under the
      // request edge's framing rules.
      const first = await page.goto(`${srv.origin}/files/`);
      assert.match(first.headers()["content-security-policy"] || "", /frame-ancestors 'self'/);
      await page.waitForURL(`${srv.origin}/files/admin/login`);
      await page.waitForSelector('input[name="password"]');

      // A wrong password shows the server's message.
      const wrong = await signIn(page, srv.email, "not the password");
      assert.equal(wrong.status(), 401);
      const refusal = await wrong.json();
      await page.waitForSelector(".error");
      assert.equal((await page.textContent(".error")).trim(), refusal.message || refusal.error);
      await page.screenshot({ path: join(ARTEFACTS, "signin-refused.png") });

      // The first-run credentials open the file manager on the local storage.
      const right = await signIn(page, srv.email, srv.password);
      assert.equal(right.status(), 200);
      await page.waitForURL(`${srv.origin}/files/drive/local`);
      await page.waitForSelector(ROWS);
      assert.deepEqual((await listed(page)).sort(), ["Documents", "Photos"]);
      await page.screenshot({ path: join(ARTEFACTS, "listing.png") });

      // A rectangle dragged over the empty space selects what it touches;
      // Ctrl takes one out again.
      const area = await page.locator(".fm-listing").boundingBox();
      await page.mouse.move(area.x + area.width / 2, area.y + area.height - 40);
      await page.mouse.down();
      await page.mouse.move(area.x + 5, area.y + 5, { steps: 8 });
      await page.mouse.up();
      assert.deepEqual(await selected(page), ["Documents", "Photos"]);
      await page.click(row("Photos"), { modifiers: ["Control"] });
      assert.deepEqual(await selected(page), ["Documents"]);

      // An upload through the page lands on disk intact.
      const bytes = randomBytes(300 * 1024);
      const chooser = page.waitForEvent("filechooser");
      await page.click("[role=toolbar] button:has-text('Upload')");
      await (await chooser).setFiles({ name: "report.bin", mimeType: "application/octet-stream", buffer: bytes });
      await eventually(() => existsSync(join(srv.files, "report.bin")) && statSync(join(srv.files, "report.bin")).size === bytes.length, "the upload");
      assert.ok(readFileSync(join(srv.files, "report.bin")).equals(bytes));
      await eventually(async () => (await listed(page)).includes("report.bin"), "the upload in the listing");
      assert.equal(await page.getAttribute("[role=progressbar][aria-label='report.bin']", "aria-valuenow"), "100");

      // A folder made in the page exists on disk.
      await page.click("[role=toolbar] button:has-text('New folder')");
      await page.fill("[role=dialog] input[type=text]", "Reports");
      await page.keyboard.press("Enter");
      await eventually(() => existsSync(join(srv.files, "Reports")) && statSync(join(srv.files, "Reports")).isDirectory(), "the new folder");
      await eventually(async () => (await listed(page)).includes("Reports"), "the folder in the listing");

      // A rename and a move reach the disk.
      await page.click(row("Reports"));
      await page.click("[role=toolbar] button:has-text('Rename')");
      assert.equal(await page.inputValue("[role=dialog] input[type=text]"), "Reports");
      await page.fill("[role=dialog] input[type=text]", "Archive");
      await page.keyboard.press("Enter");
      await eventually(() => existsSync(join(srv.files, "Archive")) && !existsSync(join(srv.files, "Reports")), "the rename");
      await eventually(async () => (await listed(page)).includes("Archive"), "the renamed folder in the listing");
      await page.dragAndDrop(
        row("report.bin"),
        row("Archive"),
      );
      assert.equal((await page.textContent("[role=dialog] p")).trim(), "Move “report.bin” into Archive?");
      await page.click("[role=dialog] button[type=submit]:has-text('Move')");
      await eventually(() => existsSync(join(srv.files, "Archive", "report.bin")), "the move");
      assert.ok(!existsSync(join(srv.files, "report.bin")));

      // A deleted file goes to the trash.
      await page.dblclick(row("Archive"));
      await eventually(async () => (await listed(page)).includes("report.bin"), "the folder's listing");
      await page.click(row("report.bin"));
      await page.click("[role=toolbar] button:has-text('Delete')");
      await page.click("[role=dialog] button[type=submit]:has-text('Delete')");
      await eventually(() => !existsSync(join(srv.files, "Archive", "report.bin")), "the delete");
      const trashed = walk(join(srv.files, ".tavmo-trash")).filter((p) => p.endsWith("report.bin"));
      assert.equal(trashed.length, 1, "one copy in the trash");
      assert.ok(readFileSync(trashed[0]).equals(bytes));
      await eventually(async () => !(await listed(page)).includes("report.bin"), "the listing without the file");

      // After sign-out the address goes back to the sign-in page.
      await signOut(page);
      await page.waitForURL(`${srv.origin}/files/admin/login?signed_out=1`);
      await page.goto(`${srv.origin}/files/`);
      await page.waitForURL(`${srv.origin}/files/admin/login`);
      await page.waitForSelector('input[name="password"]');
    }));

  test("at the root, in Turkish, with the two-factor step", (t) =>
    onFreshServer(t, { name: "browser_totp", env: { TAVMO_SECRET_KEY: KEY }, dirs: ["Belgeler"], locale: "tr-TR" }, async (page, srv) => {
      // The account speaks Turkish and has two-factor sign-in on.
      const api = async (method, path, body, cookie) => {
        const r = await fetch(srv.origin + path, {
          method,
          headers: { "Content-Type": "application/json", ...(cookie ? { Cookie: `tavmo_session=${cookie}` } : {}) },
          body: body && JSON.stringify(body),
        });
        return { status: r.status, body: await r.json() };
      };
      const session = (await api("POST", "/api/auth/login", { email: srv.email, password: srv.password })).body.token;
      assert.ok(session);
      assert.equal((await api("PATCH", "/api/auth/profile", { locale: "tr" }, session)).status, 200);
      const enrol = await api("POST", "/api/auth/totp/enroll", {}, session);
      assert.equal(enrol.status, 200, JSON.stringify(enrol.body));
      assert.equal((await api("POST", "/api/auth/totp/verify", { code: totp(enrol.body.secret) }, session)).status, 200);

      await page.goto(`${srv.origin}/`);
      await page.waitForURL(`${srv.origin}/admin/login`);
      await page.waitForSelector('input[name="password"]');
      assert.equal((await page.textContent("button[type=submit]")).trim(), "Oturum aç");

      // The password asks for the code; the code opens the file manager.
      const step = await signIn(page, srv.email, srv.password);
      assert.equal(step.status(), 401);
      assert.equal((await step.json()).totp_required, true);
      await page.waitForSelector('input[name="totp"]');
      await page.fill('input[name="totp"]', totp(enrol.body.secret));
      await page.click('button[type="submit"]');
      await page.waitForURL(`${srv.origin}/drive/local`);
      await page.waitForSelector(ROWS);
      assert.deepEqual(await listed(page), ["Belgeler"]);
      await page.click("button.who");
      assert.deepEqual(
        await page.$$eval("[role=menu] [role=menuitem]", (els) => els.map((e) => e.textContent.trim())),
        ["Hesap", "Bağlantılarım", "Çöp kutusu", "Bildirimler", "Yapay zekâ asistanı", "Oturumu kapat"],
      );
      await page.keyboard.press("Escape");
      assert.ok(await page.$("[role=toolbar] button:has-text('Yeni klasör')"), "the file manager speaks Turkish");

      await signOut(page);
      await page.waitForURL(`${srv.origin}/admin/login?signed_out=1`);
      assert.equal((await page.textContent(".notice")).trim(), "Oturumunuz kapatıldı.");
    }));

  test("the bot check: the server's own challenge when the provider's widget cannot be drawn", async (t) => {
    const env = {
      TAVMO_SECRET_KEY: KEY,
      CAPTCHA_PROVIDER: "turnstile",
      CAPTCHA_SITE_KEY: "site-key",
      CAPTCHA_SECRET: "site-secret",
      CAPTCHA_VERIFY_TIMEOUT_MS: "1000",
      // Nobody answers there: the provider cannot be reached.
      CAPTCHA_TURNSTILE_SITEVERIFY: `http://127.0.0.1:${await closedPort()}/siteverify`,
    };
    // The one request elsewhere: the provider's widget, which the operator chose.
    const foreign = ["https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit"];
    await onFreshServer(t, { name: "browser_captcha", env, dirs: ["Documents"], foreign }, async (page, srv) => {
      // The provider's script is out of reach too (this machine has no
      // way out); the page is told so at once.
      await page.route("https://challenges.cloudflare.com/**", (route) => route.abort());
      const challenge = page.waitForResponse((r) => r.url().endsWith("/api/captcha/local/challenge"));
      await page.goto(`${srv.origin}/admin/login`);
      await page.waitForSelector('input[name="password"]');
      // The page solves the challenge before it signs in: up to 200,000
      // hashes in script, slow on a small, busy machine.
      const answer = await signIn(page, srv.email, srv.password, { timeout: 180000 });
      assert.equal((await challenge).status(), 200);
      assert.equal(answer.status(), 200);
      assert.match(answer.request().postData(), /"captcha_local":"/);
      await page.waitForURL(`${srv.origin}/drive/local`);
      await page.waitForSelector(ROWS);
    });
  });
});
