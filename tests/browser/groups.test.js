// The groups of the administration as a person uses them in Chromium: a
// group made and given a member, who shows in its members and in his own
// Groups tab; making its members administrators shows on the accounts; a
// delegated administrator sees neither that choice nor the outside links
// and is told why they cannot add themselves; a group whose directory
// group went away is kept as a local one; a refusal under its field; at
// the root, under a base path and in Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTEFACTS, account, call, intoAdministration, session, signIn, speak, sql, watch, withChromium } from "./harness.js";

const onFreshServer = withChromium();

// From the list of groups, a new group with the name given.
async function newGroup(page, srv, prefix, name) {
  await page.click("button.new-group");
  await page.waitForURL(`${srv.origin}${prefix}/admin/groups/new`);
  await page.fill("input[name=name]", name);
  await page.click("button.save");
  await page.waitForURL(new RegExp(`${prefix}/admin/groups/\\d+$`));
  await page.waitForSelector(".members-panel");
}

// Searches accounts in a group editor, picks the one of email and adds it.
async function addMember(page, query, email) {
  await page.fill("input[name=member_search]", query);
  await page.check(`.found input[data-email="${email}"]`);
  await page.click("button.add");
}

describe("groups in a browser", () => {
  test("at the root: a group, its member, administrators through it, a delegate, a directory group kept", (t) =>
    onFreshServer(t, { name: "browser_groups" }, async (page, srv, ctx) => {
      const bob = await account(srv, "bob@example.test");
      await account(srv, "dele@example.test");
      sql(srv, "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' FROM users WHERE email = 'dele@example.test'");

      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Groups")');
      await page.waitForURL(`${srv.origin}/admin/groups`);
      await page.waitForSelector(".groups .muted:has-text('There are no groups yet.')");
      await newGroup(page, srv, "", "Editors");
      const editors = page.url().split("/").pop();
      await addMember(page, "bob", "bob@example.test");
      await page.waitForSelector('tr[data-member="bob@example.test"]');
      assert.equal((await page.textContent('tr[data-member="bob@example.test"] td:nth-child(4)')).trim(), "Added by hand");
      assert.equal(sql(srv, `SELECT source FROM user_group_members WHERE user_id = ${bob}`), "manual");
      assert.equal(await page.getAttribute("input[name=priority]", "min"), "-1000");
      assert.equal(await page.getAttribute("input[name=priority]", "max"), "1000");
      await page.screenshot({ path: join(ARTEFACTS, "groups-editor.png") });

      // Bob's Groups tab lists the group as made by hand.
      await page.goto(`${srv.origin}/admin/users/${bob}`);
      await page.click("button.tab-groups");
      await page.waitForSelector('.user-groups tr[data-group="Editors"]');
      assert.equal((await page.textContent('.user-groups tr[data-group="Editors"] .source')).trim(), "Added by hand");
      assert.ok(await page.$('.user-groups tr[data-group="Editors"] button.remove'), "a membership by hand can end here");
      await page.screenshot({ path: join(ARTEFACTS, "groups-user-tab.png") });

      // Members become administrators: Bob's row says so.
      await page.goto(`${srv.origin}/admin/groups/${editors}`);
      await page.check("input[name=gives_admin]");
      await page.click("button.save");
      await page.waitForSelector(".notice:has-text('The group was saved.')");
      assert.equal(sql(srv, `SELECT role || '|' || admin_by_group FROM users WHERE id = ${bob}`), "admin|1");
      await page.click('.admin-nav a:has-text("Users")');
      await page.waitForSelector('tr[data-email="bob@example.test"] .badge:has-text("Administrator through a group")');
      await page.click('.admin-nav a:has-text("Groups")');
      await page.waitForSelector('tr[data-group="Editors"] .badge:has-text("Makes administrators")');
      await page.screenshot({ path: join(ARTEFACTS, "groups-list.png") });
      await newGroup(page, srv, "", "Readers");
      const readers = page.url().split("/").pop();

      // The delegate: no administrator choice, no links, and adding herself
      // is refused with the server's sentence under the search.
      const other = await ctx.browser().newContext({ locale: "en-US" });
      try {
        const dele = await other.newPage();
        const seen = watch(dele, srv.origin);
        await dele.goto(`${srv.origin}/admin/login`);
        assert.equal((await signIn(dele, "dele@example.test", "correct-horse")).status(), 200);
        await dele.waitForURL((u) => u.href.startsWith(`${srv.origin}/drive/`));
        await dele.goto(`${srv.origin}/admin/groups/${readers}`);
        await dele.waitForSelector(".members-panel");
        assert.equal(await dele.$("input[name=gives_admin]"), null, "no administrator choice");
        assert.equal(await dele.$("textarea[name=links]"), null, "no outside links");
        await addMember(dele, "dele", "dele@example.test");
        const under = dele.locator(".add-members .field-error");
        await under.waitFor();
        assert.equal((await under.textContent()).trim(), "You cannot change which groups you are in.");
        assert.equal(await dele.inputValue("input[name=member_search]"), "dele", "what was typed stays");
        assert.equal(sql(srv, `SELECT count(*) FROM user_group_members WHERE group_id = ${readers}`), "0");
        await dele.screenshot({ path: join(ARTEFACTS, "groups-delegate-refused.png") });
        assert.deepEqual(seen.errors, [], "script errors of the delegate");
        assert.deepEqual(seen.foreign, [], "requests of the delegate to other origins");
      } finally {
        await other.close();
      }

      // A directory group that went away is kept as a local one.
      sql(srv, "INSERT INTO user_groups (name, links_json, directory_id, directory_name, directory_state) VALUES ('Gone', '[{\"kind\":\"ldap\",\"value\":\"cn=gone,dc=corp\"}]', 'ent-1', 'corp', 'removed')");
      const gone = sql(srv, "SELECT id FROM user_groups WHERE name = 'Gone'");
      await page.goto(`${srv.origin}/admin/groups/${gone}`);
      await page.waitForSelector(".directory:has-text('Removed from corp')");
      await page.screenshot({ path: join(ARTEFACTS, "groups-directory-removed.png") });
      await page.click("button.detach");
      await page.waitForSelector(".notice:has-text('The group is now a local group.')");
      assert.equal(await page.$("button.detach"), null, "nothing left to detach");
      assert.equal(sql(srv, `SELECT directory_id || '|' || directory_state || '|' || links_json FROM user_groups WHERE id = ${gone}`), "||[]");

      // Deleting asks first and names the members; Bob is himself again.
      await page.goto(`${srv.origin}/admin/groups/${editors}`);
      await page.click("button.danger:has-text('Delete group')");
      assert.equal((await page.textContent("dialog[open] .delete-count")).trim(), "Delete Editors? Its 1 members lose what the group gives them.");
      await page.click("dialog[open] button.danger");
      await page.waitForURL(`${srv.origin}/admin/groups`);
      await page.waitForSelector(".notice:has-text('The group Editors was deleted.')");
      assert.equal(sql(srv, `SELECT role || '|' || admin_by_group FROM users WHERE id = ${bob}`), "user|0");
    }));

  test("a group lending a custom role to its member", (t) =>
    onFreshServer(t, { name: "browser_groups_role" }, async (page, srv) => {
      const bob = await account(srv, "bob@example.test");
      const made = await call(srv, await session(srv), "POST", "/api/admin/roles", {
        name: "Auditors", enabled: true, permissions: ["files.download"],
      });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      const role = String(made.body.id);
      await intoAdministration(page, srv, "", "Administration");
      await page.click('.admin-nav a:has-text("Groups")');
      await page.waitForURL(`${srv.origin}/admin/groups`);
      await newGroup(page, srv, "", "Editors");
      const editors = page.url().split("/").pop();
      await addMember(page, "bob", "bob@example.test");
      await page.waitForSelector('tr[data-member="bob@example.test"]');
      // The custom role is offered by its name and lent by the group.
      const offered = await page.$$eval("select[name=role_id] option", (os) => os.map((o) => o.textContent.trim()));
      assert.deepEqual(offered, ["No role", "Auditors"]);
      await page.selectOption("select[name=role_id]", role);
      await page.click("button.save");
      await page.waitForSelector(".notice:has-text('The group was saved.')");
      assert.equal(sql(srv, `SELECT role_id FROM user_groups WHERE id = ${editors}`), role);
      await page.click("a:has-text('All groups')");
      await page.waitForURL(`${srv.origin}/admin/groups`);
      // Named at once: never "Role 1" while the names load.
      await page.waitForSelector('tr[data-group="Editors"] .role');
      assert.equal((await page.textContent('tr[data-group="Editors"] .role')).trim(), "Auditors");
      await page.screenshot({ path: join(ARTEFACTS, "groups-custom-role.png") });
      // Bob holds it through the group.
      const roles = await call(srv, await session(srv), "GET", "/api/admin/roles");
      assert.equal(roles.body.group_assignments?.[bob]?.role_id, Number(role), JSON.stringify(roles.body));
    }));

  test("under a base path: a group and its member", (t) =>
    onFreshServer(t, { name: "browser_groups_base", env: { TAVMO_BASE_PATH: "/files" } }, async (page, srv) => {
      sql(srv, "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT 'bob@example.test', 'bob', password_hash, 'user', provider_id, 1 FROM users WHERE role = 'admin' ORDER BY id LIMIT 1");
      await intoAdministration(page, srv, "/files", "Administration");
      await page.click('.admin-nav a:has-text("Groups")');
      await page.waitForURL(`${srv.origin}/files/admin/groups`);
      await newGroup(page, srv, "/files", "Editors");
      await addMember(page, "bob", "bob@example.test");
      await page.waitForSelector('tr[data-member="bob@example.test"]');
      await page.click("a:has-text('All groups')");
      await page.waitForURL(`${srv.origin}/files/admin/groups`);
      assert.equal((await page.textContent('tr[data-group="Editors"] .members')).trim(), "1");
    }));

  test("in Turkish: a priority out of range refused under its field, what was typed kept", (t) =>
    onFreshServer(t, { name: "browser_groups_tr", locale: "tr-TR" }, async (page, srv) => {
      await speak(srv, "tr");
      await intoAdministration(page, srv, "", "Yönetim");
      await page.click('.admin-nav a:has-text("Gruplar")');
      await page.waitForURL(`${srv.origin}/admin/groups`);
      await page.click("button.new-group");
      await page.fill("input[name=name]", "Editörler");
      await page.fill("input[name=priority]", "1001");
      await page.click("button.save");
      const under = page.locator("label:has(input[name=priority]) .field-error");
      await under.waitFor();
      assert.equal((await under.textContent()).trim(), "Öncelik -1000 ile 1000 arasında olmalı.");
      assert.equal(await page.inputValue("input[name=name]"), "Editörler");
      assert.equal(sql(srv, "SELECT count(*) FROM user_groups"), "0");
      await page.screenshot({ path: join(ARTEFACTS, "groups-priority-refused-tr.png") });
      await page.fill("input[name=priority]", "10");
      await page.click("button.save");
      await page.waitForURL(/\/admin\/groups\/\d+$/);
      await page.waitForSelector(".notice:has-text('Editörler grubu oluşturuldu.')");
    }));
});
