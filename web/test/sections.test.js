import assert from "node:assert/strict";
import { test } from "node:test";
import { firstSection, SECTION_IDS, visibleSections } from "../src/admin/sections.js";

// An api whose GET answers the status of the table for its path, noting
// what was asked.
function fakeApi(statuses) {
  const asked = [];
  return {
    asked,
    get: async (path) => {
      asked.push(path);
      return { status: statuses[path] ?? 404, ok: statuses[path] === 200, data: {} };
    },
  };
}

test("the navigation shows the sections the caller may use", async () => {
  const cases = [
    ["an administrator sees every section without asking", { role: "admin" }, [], {}, SECTION_IDS, []],
    ["a holder of admin.users sees what its endpoints let it in", { role: "user" }, ["admin.users"],
     { "/api/admin/users": 200, "/api/admin/groups": 501, "/api/admin/roles": 403 }, ["users", "groups"],
     ["/api/admin/users", "/api/admin/groups", "/api/admin/roles"]],
    ["a plain account sees none and asks nothing", { role: "user" }, ["files.read"], {}, [], []],
    ["a refused or unreachable endpoint hides its section", { role: "viewer" }, ["admin.users", "admin.grants"],
     { "/api/admin/users": 401, "/api/admin/groups": 0, "/api/admin/roles": 200, "/api/admin/grants": 200 },
     ["roles", "grants"], ["/api/admin/users", "/api/admin/groups", "/api/admin/roles", "/api/admin/grants"]],
  ];
  for (const [name, user, perms, statuses, want, wantAsked] of cases) {
    const api = fakeApi(statuses);
    const got = await visibleSections(user, perms, api);
    assert.deepEqual(got.map((s) => s.id), want, name);
    assert.deepEqual(api.asked, wantAsked, name);
  }
});

test("the way into the administration opens the first section the account may use", () => {
  assert.equal(firstSection({ role: "admin" }, []), "users");
  assert.equal(firstSection({ role: "user" }, ["admin.grants"]), "grants");
  assert.equal(firstSection({ role: "user" }, ["files.read"]), "");
  assert.equal(firstSection(null, []), "");
});
