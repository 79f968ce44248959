// The file manager embedded in another site's page with the snippet the
// start banner prints: a page on another loopback origin shows the
// sign-in form inside its frame when TAVMO_FRAME_ANCESTORS names that
// origin, and nothing when it does not.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, BIN, TMP, sharedChromium } from "./harness.js";
import { startTavmo } from "./server.js";

const shared = sharedChromium();

// A site of its own on a loopback address and a free port: one page
// holding what body() gives when the page is asked for. { origin, close }.
async function startSite(host, body) {
  const server = createServer((req, res) => {
    if (req.url !== "/") {
      res.writeHead(req.url === "/favicon.ico" ? 204 : 404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Our intranet</title>
<style>tavmo-files { display: block; width: 1000px; height: 640px; }</style></head>
<body><h1>Our intranet</h1>
${body()}
</body></html>`);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  return { origin: `http://${host}:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The lines of the banner's embed section that go into a page.
function embedSnippet(banner) {
  const section = banner.split("─── Embed in your app")[1]?.split("─── Drivers loaded")[0] || "";
  return section
    .split("\n")
    .filter((l) => l.trimStart().startsWith("<"))
    .map((l) => l.trim())
    .join("\n");
}

// Runs body(page, srv, site, messages) with a server whose banner's snippet
// a site on the loopback address host holds; ancestors(site) gives
// TAVMO_FRAME_ANCESTORS. messages collects the console and script errors
// of the page and its frames.
async function embedded(t, { name, host, ancestors }, body) {
  const { chrome } = shared;
  if (chrome.skip) return t.skip(chrome.skip);
  // The site's origin must be known before the server starts; its page
  // holds the snippet once the banner has printed it.
  let snippet = "";
  const site = await startSite(host, () => snippet);
  let srv, ctx;
  try {
    srv = await startTavmo({ bin: BIN, dir: join(TMP, name), env: { TAVMO_FRAME_ANCESTORS: ancestors(site) } });
    snippet = embedSnippet(srv.banner());
    ctx = await chrome.browser.newContext({ locale: "en-US" });
    const page = await ctx.newPage();
    // A signed-out visitor's session probe is refused (401): the browser
    // reports that load, and nothing else may fail.
    const messages = [];
    const probe = `${srv.origin}/api/auth/me`;
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (!m.text().startsWith("Failed to load resource: the server responded with a status of 401")) messages.push(m.text());
    });
    page.on("pageerror", (e) => messages.push(e.message));
    page.on("response", (r) => {
      if (r.status() >= 400 && !(r.status() === 401 && r.url() === probe)) messages.push(`${r.status()} ${r.url()}`);
    });
    await body(page, srv, site, messages);
  } finally {
    await ctx?.close();
    await srv?.stop();
    await site.close();
  }
}

describe("the file manager embedded in another site", () => {
  test("the banner's snippet on an origin TAVMO_FRAME_ANCESTORS names shows the sign-in form in its frame", (t) =>
    embedded(t, { name: "browser_embed", host: "127.0.0.2", ancestors: (site) => site.origin }, async (page, srv, site, messages) => {
      const banner = srv.banner();
      assert.equal(
        embedSnippet(banner),
        `<script type="module" src="${srv.origin}/embed.js"></script>\n<tavmo-files src="${srv.origin}/admin/"></tavmo-files>`,
        banner,
      );
      assert.ok(banner.includes(`Sites that may embed it (TAVMO_FRAME_ANCESTORS): ${site.origin}\n`), banner);
      await page.goto(`${site.origin}/`);
      const frame = page.frameLocator("tavmo-files iframe");
      await frame.locator('input[name="password"]').waitFor({ timeout: 20000 });
      assert.ok(await frame.locator('input[name="email"]').isVisible(), "the sign-in form's e-mail field");
      const urls = page.frames().map((f) => f.url());
      assert.ok(urls.some((u) => u.startsWith(`${srv.origin}/admin/`)), `a frame of the file manager among ${urls.join(", ")}`);
      await page.screenshot({ path: join(ARTEFACTS, "embedded-signin.png") });
      assert.deepEqual(messages, [], "console and script errors");
    }));

  test("a site TAVMO_FRAME_ANCESTORS does not name gets no sign-in form in its frame", (t) =>
    embedded(t, { name: "browser_embed_refused", host: "127.0.0.3", ancestors: () => "http://127.0.0.9:1" }, async (page, srv, site, messages) => {
      await page.goto(`${site.origin}/`);
      // The component loads from the server's origin and makes its frame,
      // whose page the browser refuses to show, saying why.
      await page.locator("tavmo-files iframe").waitFor({ timeout: 20000 });
      for (const until = Date.now() + 15000; !messages.some((m) => m.includes("frame-ancestors")); ) {
        if (Date.now() > until) assert.fail(`no refusal of the frame: ${messages.join(" | ")}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(await page.frameLocator("tavmo-files iframe").locator('input[name="password"]').count(), 0);
      await page.screenshot({ path: join(ARTEFACTS, "embedded-refused.png") });
    }));
});
