// What the file manager's browser tests share: signing in and opening a
// folder, and the names the listing shows, selects and focuses.
import assert from "node:assert/strict";
import { eventually, signIn } from "./harness.js";

// The listing's rows and their names.
export const ROWS = "[role=listbox] [role=option]";

export async function listed(page) {
  return page.$$eval(ROWS, (els) => els.map((e) => e.getAttribute("aria-label")));
}

export async function selected(page) {
  return page.$$eval(`${ROWS}[aria-selected=true]`, (els) => els.map((e) => e.getAttribute("aria-label")));
}

export async function focused(page) {
  return page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.tagName || "");
}

export const row = (name) => `${ROWS}[data-name="${name}"]`;

// Signs in through the page at address (under the base path prefix) and
// waits for the listing.
export async function openDrive(page, srv, address = "/drive/", prefix = "") {
  await page.goto(`${srv.origin}${prefix}${address}`);
  await page.waitForSelector('input[name="password"]');
  assert.equal((await signIn(page, srv.email, srv.password)).status(), 200);
  await page.waitForSelector("[role=listbox]");
  await eventually(async () => !(await page.textContent(".fm-status")).includes("…"), "the listing");
}
