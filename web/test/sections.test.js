import assert from "node:assert/strict";
import { test } from "node:test";
import { firstSection, SECTION_IDS, sectionById, sectionOffered, visibleSections } from "../src/admin/sections.js";
import { offers } from "../src/capabilities.js";

// An api whose GET of the caller's own permissions answers status with
// allowed, noting what was asked.
function fakeApi(status, allowed) {
  const asked = [];
  return {
    asked,
    get: async (path) => {
      asked.push(path);
      const ok = status === 200 && path === "/api/auth/me/permissions";
      return { status: ok ? 200 : status, ok, data: ok ? { allowed } : {} };
    },
  };
}

// The person's own pages, open to everyone signed in.
const OWN = ["account", "shares", "trash", "notifications", "assistant", "store"];

// Capabilities answers: the platform's administrator on a server with
// everything on, and the switches the pages follow turned off.
const ALL_ON = {
  caller_platform: true, app_plugins: { enabled: true }, search_enabled: true, onlyoffice_url: "http://docs.test",
  assistant: { state: "on", permitted: true, button: true },
};
const off = (patch) => ({ ...ALL_ON, ...patch });

test("the navigation follows the caller's effective permissions and what the server offers", async () => {
  const me = ["/api/auth/me/permissions"];
  const platform = ["tenants", "appearance", "search", "webhooks", "replication", "apps", "plugins", "usage", "system"];
  const without = (...ids) => SECTION_IDS.filter((id) => !ids.includes(id));
  const cases = [
    ["an administrator sees every section, asking nothing", { role: "admin" }, [], 200, [], ALL_ON, SECTION_IDS, []],
    ["a customer tenant's administrator has no platform sections", { role: "admin" }, [], 200, [],
     off({ caller_platform: false }), without(...platform), []],
    ["an account naming a customer tenant's realm has none either", { role: "admin", realm: "acme" }, [], 200, [],
     ALL_ON, without(...platform), []],
    // The pages of a turned-off feature say so and where it is turned on.
    ["apps and the full-text index off: their pages stay", { role: "admin" }, [], 200, [],
     off({ app_plugins: { enabled: false }, search_enabled: false }), SECTION_IDS, []],
    ["the assistant not set up: its page stays for its setting", { role: "admin" }, [], 200, [],
     off({ assistant: { state: "not_configured", permitted: true, button: false } }), SECTION_IDS, []],
    ["a person who may not use the assistant has no assistant page", { role: "admin" }, [], 200, [],
     off({ assistant: { state: "on", permitted: false, button: false } }), without("assistant"), []],
    ["without an answer nothing is hidden", { role: "admin" }, [], 200, [], null, SECTION_IDS, []],
    ["a holder of admin.users sees the account sections", { role: "user" }, [], 200, ["files.download", "admin.users"], ALL_ON,
     [...OWN, "users", "groups", "roles"], me],
    ["a key given by a role counts though the account record names none", { role: "viewer" }, [], 200,
     ["admin.grants"], ALL_ON, [...OWN, "grants"], me],
    ["a plain account sees only its own pages", { role: "user" }, ["admin.users"], 200, ["files.download"], ALL_ON, OWN, me],
    ["a plain account the assistant is not for", { role: "user" }, [], 200, [],
     off({ assistant: { state: "on", permitted: false, button: false } }), OWN.filter((id) => id !== "assistant"), me],
    ["when the server cannot say, the keys the page was given decide", { role: "user" }, ["admin.grants"], 500, [], ALL_ON,
     [...OWN, "grants"], me],
  ];
  for (const [name, user, perms, status, allowed, caps, want, wantAsked] of cases) {
    const api = fakeApi(status, allowed);
    const got = await visibleSections(user, perms, api, caps);
    assert.deepEqual(got.map((s) => s.id), want, name);
    assert.deepEqual(api.asked, wantAsked, name);
  }
});

test("a section is there unless the answer says this person cannot use it", () => {
  const cases = [
    ["apps", off({ app_plugins: { enabled: false } }), true],
    ["search", off({ search_enabled: false }), true],
    ["assistant", off({ assistant: { state: "off", permitted: true, button: false } }), true],
    ["assistant", off({ assistant: { state: "on", permitted: false, button: false } }), false],
    ["assistant", off({ assistant: undefined }), true],
    ["assistant", null, true],
    ["system", null, true],
  ];
  for (const [id, caps, want] of cases) assert.equal(sectionOffered(sectionById(id), caps), want, `${id} ${JSON.stringify(caps)}`);
});

test("offers judge the capabilities answer", () => {
  const cases = [
    ["office", ALL_ON, true],
    ["office", { onlyoffice_url: "", external: { onlyoffice: { enabled: false, state: "disabled" } } }, false],
    // The configuration alone names it: the answer lists no row of it.
    ["office", { onlyoffice_url: "", external: { drawio: { enabled: false } } }, true],
    ["office", null, true],
    ["platform", { caller_platform: false }, false],
    ["platform", {}, true],
    ["search", { search_enabled: false }, false],
    ["search", ALL_ON, true],
    ["apps", { app_plugins: { enabled: false } }, false],
    ["apps", {}, true],
    ["assistant", ALL_ON, true],
    ["assistant", off({ assistant: { state: "not_configured", permitted: true, button: false } }), false],
    ["assistant", null, false],
    ["assistant_page", off({ assistant: { state: "not_configured", permitted: true, button: false } }), true],
    ["assistant_page", off({ assistant: { state: "on", permitted: false, button: false } }), false],
  ];
  for (const [what, caps, want] of cases) assert.equal(offers(caps, what), want, `${what} ${JSON.stringify(caps)}`);
  assert.throws(() => offers({}, "nothing"));
});

test("the way into the administration opens the first section the account may use", () => {
  assert.equal(firstSection({ role: "admin" }, []), "dashboard");
  assert.equal(firstSection({ role: "user" }, ["admin.users", "admin.monitor"]), "dashboard");
  assert.equal(firstSection({ role: "user" }, ["admin.grants"]), "grants");
  assert.equal(firstSection({ role: "user" }, ["files.read"]), "");
  assert.equal(firstSection(null, []), "");
});
