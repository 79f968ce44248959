// The print frame of the real executable in Chromium, embedded by a page
// of another loopback origin that the server's frame_ancestors names: the
// frame says it is ready, shows one print button for a PDF handed over a
// port, prints only on a person's click once armed, refuses bytes that are
// no PDF, drops a job for a newer one, styles its button only with safe
// properties, and does nothing when opened on its own.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { ARTEFACTS, BIN, TMP, eventually, serve, sharedChromium, watch } from "./harness.js";
import { startTavmo } from "./server.js";

const shared = sharedChromium();

// A one-page PDF with a correct cross-reference table.
function onePagePdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

// The embedding page: it frames the print frame and keeps every window
// message and every answer on a job's port in window.seen.
const HOST_PAGE = (frameURL, pdf) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Files</title>
<style>body{margin:16px;font:14px sans-serif}iframe{border:1px dashed #999;width:320px;height:60px;display:block}</style>
</head><body><p>A document to print:</p><iframe id="pf" src="${frameURL}" title="Print"></iframe>
<script>
window.seen = [];
window.PDF = ${JSON.stringify(pdf)};
window.addEventListener("message", (e) => window.seen.push({ via: "window", data: e.data }));
window.ports = {};
// Starts a print job named label; kind: "buffer", "blob-text" (a Blob of
// type text/plain) or "hello" (bytes that are no PDF).
window.startPrint = (name, kind, label, look) => {
  const c = new MessageChannel();
  c.port1.onmessage = (e) => {
    window.seen.push({ via: name, data: e.data });
    // The frame is sized to the button it shows, as an embedding page does.
    if (e.data && e.data.state === "ask") Object.assign(document.getElementById("pf").style,
      { width: e.data.width + "px", height: e.data.height + "px" });
  };
  window.ports[name] = c.port1;
  const bytes = new TextEncoder().encode(kind === "hello" ? "hello" : window.PDF);
  const pdf = kind === "blob-text" ? new Blob([bytes], { type: "text/plain" }) : bytes.buffer;
  document.getElementById("pf").contentWindow.postMessage({ type: "tavmo:print", pdf, label, look }, "*", [c.port2]);
};
window.tell = (name, type) => window.ports[name].postMessage({ type });
</script></body></html>`;

const answers = (page, via) => page.evaluate((v) => window.seen.filter((s) => s.via === v).map((s) => s.data), via);
// Long enough for an answer that would come to have come.
const settle = () => new Promise((r) => setTimeout(r, 1500));

test("the print frame prints a PDF only on a person's click, once armed", async (t) => {
  const chrome = shared.chrome;
  if (chrome.skip) return t.skip(chrome.skip);
  let frameURL = "";
  const host = await serve((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(HOST_PAGE(frameURL, onePagePdf()));
  });
  const srv = await startTavmo({ bin: BIN, dir: join(TMP, "printframe"), env: { TAVMO_FRAME_ANCESTORS: host.base } });
  frameURL = `${srv.origin}/_print/`;
  const ctx = await chrome.browser.newContext({ locale: "en-US" });
  try {
    const page = await ctx.newPage();
    const seen = watch(page, host.base);
    await page.goto(`${host.base}/`);
    await eventually(async () => (await answers(page, "window")).some((d) => d?.type === "tavmo:print-ready"),
      "the ready message");
    const frame = page.frames().find((f) => f.url() === frameURL);
    assert.ok(frame, "the print frame is loaded");

    // A PDF handed as bytes: a disabled button, its size told.
    await page.evaluate(() => window.startPrint("a", "buffer", "  Print the report  "));
    await eventually(async () => (await answers(page, "a")).length > 0, "the first answer");
    const [ask] = await answers(page, "a");
    assert.equal(ask.state, "ask");
    const box = await frame.$eval("button", (b) => b.getBoundingClientRect().toJSON());
    assert.equal(ask.width, Math.ceil(box.width) + 6);
    assert.equal(ask.height, Math.ceil(box.height) + 6);
    assert.equal(await frame.$eval("button", (b) => b.textContent), "Print the report");
    assert.equal(await frame.$eval("button", (b) => b.disabled), true);
    await page.screenshot({ path: join(ARTEFACTS, "printframe-ask.png") });

    // Before arming, and when a script clicks, nothing happens.
    await frame.$eval("button", (b) => b.click());
    await page.evaluate(() => window.tell("a", "arm"));
    await eventually(async () => !(await frame.$eval("button", (b) => b.disabled)), "the button enabled");
    await frame.$eval("button", (b) => b.click());
    await settle();
    assert.deepEqual(await answers(page, "a"), [ask], "a script's click prints nothing");
    await page.screenshot({ path: join(ARTEFACTS, "printframe-armed.png") });

    // A person's click prints, once.
    await frame.click("button");
    await eventually(async () => (await answers(page, "a")).length === 2, "the print answer", 20000);
    assert.deepEqual((await answers(page, "a"))[1], { ok: true });
    assert.equal(await frame.$eval("button", (b) => b.disabled), true);
    const at = await (await frame.$("button")).boundingBox();
    await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
    await settle();
    assert.equal((await answers(page, "a")).length, 2, "a second click prints nothing");

    // Bytes that are no PDF.
    await page.evaluate(() => window.startPrint("b", "hello", "Print"));
    await eventually(async () => (await answers(page, "b")).length > 0, "the refusal");
    assert.deepEqual(await answers(page, "b"), [{ ok: false, code: "invalid" }]);
    assert.equal(await frame.$$eval("button, iframe.pdf", (l) => l.length), 0, "nothing left of a refused job");

    // A PDF in a Blob typed text/plain still loads and prints; a second
    // start drops the first job whole.
    await page.evaluate(() => window.startPrint("c", "blob-text", " ".repeat(5)));
    await eventually(async () => (await answers(page, "c")).length > 0, "the third job's answer");
    assert.equal(await frame.$eval("button", (b) => b.textContent), "Print");
    const long = "x".repeat(100);
    const look = {
      color: "red; background: url(x)",
      "padding-top": "4px",
      "background-color": "rgb(10, 120, 40)",
      position: "fixed",
      "font-size": "url(x)",
    };
    await page.evaluate(([l, k]) => window.startPrint("d", "blob-text", l, k), [long, look]);
    await eventually(async () => (await answers(page, "d")).length > 0, "the fourth job's answer");
    assert.equal(await frame.$$eval("button", (l) => l.length), 1);
    assert.equal(await frame.$$eval("iframe.pdf", (l) => l.length), 1);
    const style = await frame.$eval("button", (b) => {
      const s = getComputedStyle(b);
      return { text: b.textContent, color: s.color, paddingTop: s.paddingTop, background: s.backgroundColor,
               outline: s.outlineColor, position: s.position, fontSize: s.fontSize };
    });
    assert.deepEqual(style, { text: "x".repeat(80), color: "rgb(255, 255, 255)", paddingTop: "4px",
                              background: "rgb(10, 120, 40)", outline: "rgb(10, 120, 40)", position: "static",
                              fontSize: "13px" });
    // The dropped job's port hears nothing more: arming it enables nothing.
    await page.evaluate(() => window.tell("c", "arm"));
    await settle();
    assert.equal(await frame.$eval("button", (b) => b.disabled), true);
    await page.evaluate(() => window.tell("d", "arm"));
    await eventually(async () => !(await frame.$eval("button", (b) => b.disabled)), "the fourth button enabled");
    await page.screenshot({ path: join(ARTEFACTS, "printframe-look.png") });
    await frame.click("button");
    await eventually(async () => (await answers(page, "d")).length === 2, "the fourth print answer", 20000);
    assert.deepEqual((await answers(page, "d"))[1], { ok: true });
    assert.equal((await answers(page, "c")).length, 1, "the dropped job got only its ask");

    // A cancel drops the job.
    await page.evaluate(() => window.tell("d", "cancel"));
    await eventually(async () => (await frame.$$eval("button, iframe.pdf", (l) => l.length)) === 0, "the job dropped");

    assert.deepEqual(seen.errors, [], "script errors");
    assert.deepEqual(seen.console, [], "console errors");
    // Besides the frame itself, only the browser's own PDF viewer loads anything.
    const elsewhere = seen.foreign.filter((u) => !u.startsWith(srv.origin + "/") && !/^chrome(-extension)?:/.test(u));
    assert.deepEqual(elsewhere, [], "requests elsewhere");
    assert.deepEqual(seen.foreign.filter((u) => u.startsWith(srv.origin + "/")), [frameURL], "the frame loads once");

    // Opened on its own, the page shows and says nothing.
    const alone = await ctx.newPage();
    const aloneSeen = watch(alone, srv.origin);
    await alone.goto(frameURL);
    await settle();
    assert.equal(await alone.$$eval("button, iframe", (l) => l.length), 0);
    assert.deepEqual(aloneSeen.errors, []);
    assert.deepEqual(aloneSeen.console, []);
  } finally {
    await ctx.close();
    await srv.stop();
    await host.close();
  }
});
