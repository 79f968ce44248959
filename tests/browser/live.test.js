// Live folders in the file manager: another client opening the same folder
// shows as a chip in the bar, and a file written elsewhere (WebDAV) joins
// the listing without a reload. A second page of the same account shows
// the first one's open preview.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, call, eventually, session, signIn, withChromium } from "./harness.js";
import { listed, row } from "./drive.js";

const onFreshServer = withChromium();

async function signedInDrive(page, srv) {
  await page.goto(`${srv.origin}/`);
  await page.waitForURL(`${srv.origin}/admin/login`);
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForURL(`${srv.origin}/drive/local`);
  await page.waitForSelector("[role=listbox]");
  await eventually(async () => !(await page.textContent(".fm-status")).includes("…"), "the listing");
}

describe("live folders in the file manager", () => {
  test("a token client's chip, a WebDAV upload without reload, no console errors", (t) =>
    onFreshServer(t, { name: "browser_live", dirs: ["Docs"], viewport: { width: 390, height: 800 } }, async (page, srv, ctx, seen) => {
      await signedInDrive(page, srv);
      assert.ok((await listed(page)).includes("Docs"));

      // A token client (a build agent) opens the same folder over a ticket.
      const token = await session(srv);
      const made = await call(srv, token, "POST", "/api/tokens", { label: "Build agent - nightly", scopes: "read,write" });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      const minted = await fetch(`${srv.origin}/api/files/ws-ticket`, {
        method: "POST",
        headers: { Authorization: `Bearer ${made.body.token}` },
      });
      assert.equal(minted.status, 200);
      const ticket = await minted.json();
      assert.match(ticket.ticket, /^[0-9a-f]{64}$/);
      // The agent runs in a second page of its own (a blank page of the
      // server's origin), as any client would.
      const agent = await ctx.newPage();
      await agent.goto(`${srv.origin}/admin/login`);
      const agentSaw = await agent.evaluate(
        (url) =>
          new Promise((resolve, reject) => {
            const ws = new WebSocket(url);
            window.agentSocket = ws;
            ws.onopen = () => ws.send(JSON.stringify({ type: "subscribe", path: "local://" }));
            ws.onmessage = (e) => resolve(JSON.parse(e.data));
            ws.onerror = () => reject(new Error("the agent's socket failed"));
          }),
        `${ticket.ws_url}?ticket=${ticket.ticket}`,
      );
      assert.equal(agentSaw.type, "presence");
      const started = Date.now();
      await page.waitForSelector('.presence .chip:has-text("(Build agent)")', { timeout: 2000 });
      assert.ok(Date.now() - started < 2000);
      assert.match(await page.getAttribute(".presence", "aria-label"), /Also in this folder/);

      // A WebDAV upload joins the listing without a reload.
      const put = await fetch(`${srv.origin}/dav/local/new.txt`, {
        method: "PUT",
        headers: { Authorization: "Basic " + Buffer.from(`admin:${srv.password}`).toString("base64") },
        body: "written elsewhere\n",
      });
      assert.ok(put.status === 201 || put.status === 204, `PUT answered ${put.status}`);
      const before = Date.now();
      await eventually(async () => (await listed(page)).includes("new.txt"), "new.txt in the listing", 2000);
      assert.ok(Date.now() - before <= 2000);
      await page.screenshot({ path: join(ARTEFACTS, "live-presence.png") });

      // The agent leaves: its chip goes.
      await agent.evaluate(() => window.agentSocket.close());
      await page.waitForSelector(".presence", { state: "detached", timeout: 3000 });
      await agent.close();
      assert.deepEqual(seen.console, [], "console errors");
    }));

  test("a second page of the account shows what the first has open, in Turkish", (t) =>
    onFreshServer(t, { name: "browser_live_tr", files: { "plan.txt": "the plan\n" }, locale: "tr-TR" }, async (page, srv, ctx, seen) => {
      await call(srv, await session(srv), "PATCH", "/api/auth/profile", { locale: "tr" });
      await signedInDrive(page, srv);
      // The same account in another tab merges into one entry, which no tab
      // of its own shows; another account sees it. Here a second account.
      const other = await call(srv, await session(srv), "POST", "/api/admin/users", { email: "ayse@example.test", password: "correct-horse", role: "admin" });
      assert.equal(other.status, 200, JSON.stringify(other.body));
      const spoke = await call(srv, await session(srv, "ayse@example.test", "correct-horse"), "PATCH", "/api/auth/profile", { locale: "tr" });
      assert.equal(spoke.status, 200, JSON.stringify(spoke.body));
      const second = await ctx.browser().newContext({ locale: "tr-TR" });
      try {
        const page2 = await second.newPage();
        const seen2 = [];
        page2.on("console", (m) => m.type() === "error" && seen2.push(m.text()));
        await page2.goto(`${srv.origin}/`);
        await page2.waitForURL(`${srv.origin}/admin/login`);
        assert.equal((await signIn(page2, "ayse@example.test", "correct-horse")).status(), 200);
        await page2.waitForURL(`${srv.origin}/drive/local`);
        await page.waitForSelector(".presence .chip", { timeout: 3000 });
        // The first page opens the file's preview: the second sees it.
        await page.dblclick(row("plan.txt"));
        await page2.waitForSelector('.presence .chip[title*="plan.txt"]', { timeout: 3000 });
        assert.match(await page2.getAttribute(".presence .chip", "title"), /plan\.txt dosyasını açmış/);
        assert.match(await page2.getAttribute(".presence", "aria-label"), /Bu klasörde/);
        await page2.screenshot({ path: join(ARTEFACTS, "live-focus-tr.png") });
        assert.deepEqual(seen2, [], "console errors of the second page");
      } finally {
        await second.close();
      }
      assert.deepEqual(seen.console, [], "console errors");
    }));
});
