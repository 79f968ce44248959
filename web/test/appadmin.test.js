import assert from "node:assert/strict";
import { test } from "node:test";
import { updateLine } from "../src/admin/apps/apps.js";

const texts = {
  "appadmin.update.available": "{version} is available",
  "appadmin.update.needs_approval": "{version} needs your approval: {what}",
  "appadmin.update.needs_approval_plain": "{version} needs your approval",
};
const t = (key, vars = {}) => (texts[key] || key).replace(/\{(\w+)\}/g, (_, k) => String(vars[k] ?? ""));

test("an app's update line says the newer version and what holds it back, in sentences", () => {
  const cases = [
    ["no record, no sentence", {}, ""],
    ["no source: the server's sentence", { update_said: "Installed from a file: there is no source to check for updates" }, "Installed from a file: there is no source to check for updates"],
    ["nothing newer", { update: { status: "current" } }, ""],
    ["a newer version", { update: { status: "available", version: "1.1.0" } }, "1.1.0 is available"],
    ["it adds permissions", { update: { status: "needs_approval", version: "1.1.0" }, update_said: "new: Reach api.example.org" }, "1.1.0 needs your approval: new: Reach api.example.org"],
    ["approval without a reason given", { update: { status: "needs_approval", version: "1.1.0" } }, "1.1.0 needs your approval"],
    ["too new for this server", { update: { status: "incompatible", version: "2.0.0", requires: ">=9.0.0" }, update_said: "2.0.0 needs tavmo >=9.0.0" }, "2.0.0 needs tavmo >=9.0.0"],
    ["the check failed", { update: { status: "check_failed" }, update_said: "The source could not be checked: timeout" }, "The source could not be checked: timeout"],
  ];
  for (const [name, app, want] of cases) assert.equal(updateLine(t, app), want, name);
});
