// Debian's Chromium, started headless with a fresh profile and driven over
// the DevTools protocol.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TAVMO_CHROMIUM || "/usr/bin/chromium";

// { browser, close } or { skip: reason } when Chromium cannot start.
export async function startChromium(scratch = tmpdir()) {
  const profile = mkdtempSync(join(scratch, "chromium-"));
  const args = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
    "--remote-debugging-address=127.0.0.1",
    "--remote-debugging-port=0",
    "about:blank",
  ];
  let proc;
  try {
    // Its own process group, so that its helpers end with it.
    proc = spawn(CHROMIUM, args, { stdio: ["ignore", "ignore", "pipe"], detached: true });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    return { skip: `Chromium cannot start: ${e.message}` };
  }
  let stderr = "";
  const endpoint = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 30000);
    proc.on("error", (e) => {
      stderr += e.message;
      clearTimeout(timer);
      resolve(null);
    });
    proc.on("exit", () => {
      clearTimeout(timer);
      resolve(null);
    });
    proc.stderr.on("data", (d) => {
      stderr += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      const gone = new Promise((resolve) => proc.once("exit", resolve));
      process.kill(-proc.pid, "SIGKILL");
      await gone;
    }
    for (let i = 0; i < 50; i++) {
      try {
        process.kill(-proc.pid, 0);
      } catch {
        break;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  };
  if (!endpoint) {
    await stop();
    return { skip: `Chromium cannot start: ${stderr.trim().split("\n").slice(-3).join(" | ") || "no DevTools address"}` };
  }
  const browser = await chromium.connectOverCDP(endpoint);
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      await stop();
    },
  };
}
