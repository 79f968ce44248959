import assert from "node:assert/strict";
import { test } from "node:test";
import { firstSection, SECTION_IDS, visibleSections } from "../src/admin/sections.js";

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

test("the navigation follows the caller's effective permissions", async () => {
  const me = ["/api/auth/me/permissions"];
  const platform = ["tenants", "appearance", "search", "webhooks", "replication", "apps", "plugins", "usage", "system"];
  const probes = ["/api/admin/tenancy", "/api/admin/themes/", "/api/admin/search/settings", "/api/admin/webhooks",
    "/api/admin/replica/settings", "/api/admin/app-plugins/", "/api/admin/plugins/", "/api/admin/usage?days=1", "/api/admin/file-types"];
  const cases = [
    ["an administrator sees every section, asking only whether it is the platform's", { role: "admin" }, [], 200, [],
     SECTION_IDS, probes],
    ["a customer tenant's administrator has no platform sections", { role: "admin" }, [], 403, [],
     SECTION_IDS.filter((id) => !platform.includes(id)), probes],
    ["a holder of admin.users sees the account sections", { role: "user" }, [], 200, ["files.download", "admin.users"],
     [...OWN, "users", "groups", "roles"], me],
    ["a key given by a role counts though the account record names none", { role: "viewer" }, [], 200,
     ["admin.grants"], [...OWN, "grants"], me],
    ["a plain account sees only its own pages", { role: "user" }, ["admin.users"], 200, ["files.download"], OWN, me],
    ["when the server cannot say, the keys the page was given decide", { role: "user" }, ["admin.grants"], 500, [],
     [...OWN, "grants"], me],
  ];
  for (const [name, user, perms, status, allowed, want, wantAsked] of cases) {
    const api = fakeApi(status, allowed);
    const got = await visibleSections(user, perms, api);
    assert.deepEqual(got.map((s) => s.id), want, name);
    assert.deepEqual(api.asked, wantAsked, name);
  }
});

test("the way into the administration opens the first section the account may use", () => {
  assert.equal(firstSection({ role: "admin" }, []), "dashboard");
  assert.equal(firstSection({ role: "user" }, ["admin.users", "admin.monitor"]), "dashboard");
  assert.equal(firstSection({ role: "user" }, ["admin.grants"]), "grants");
  assert.equal(firstSection({ role: "user" }, ["files.read"]), "");
  assert.equal(firstSection(null, []), "");
});
