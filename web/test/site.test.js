import assert from "node:assert/strict";
import { test } from "node:test";
import { pickLanguage } from "../src/i18n.js";
import { folderPath, followInPage, linkPath, loginFor, place, plainClick, safeRedirect, sectionPath } from "../src/site.js";

test("the address names the page", () => {
  const files = (area, storage = "", path = "") => ({ area, page: "files", storage, path });
  const cases = [
    ["/admin/", "", files("/admin")],
    ["/admin/login", "", { area: "/admin", page: "login" }],
    ["/drive/login", "", { area: "/drive", page: "login" }],
    ["/drive/", "", files("/drive")],
    ["/drive/a/b", "", files("/drive", "a", "b")],
    ["/drive/Files/Photos/2024/", "", files("/drive", "Files", "Photos/2024")],
    ["/drive/My%20Files/a%2Fb", "", { area: "/drive", page: "other" }],
    ["/drive/My%20Files/%C3%A7ay", "", files("/drive", "My Files", "çay")],
    ["/drive/Files/../x", "", { area: "/drive", page: "other" }],
    ["/drive/Files/%E0%A4%A", "", { area: "/drive", page: "other" }],
    ["/files/admin/login", "/files", { area: "/admin", page: "login" }],
    ["/files/drive/Files/Photos", "/files", files("/drive", "Files", "Photos")],
    ["/files/edit/x.txt", "", files("/admin")],
    ["/admin/loginx", "", files("/admin", "loginx")],
    ["/s/token", "", { area: "/drive", page: "share", key: "token", path: "" }],
    ["/s/token/sub/deeper", "", { area: "/drive", page: "share", key: "token", path: "sub/deeper" }],
    ["/base/s/k%20y/", "/base", { area: "/drive", page: "share", key: "k y", path: "" }],
    ["/s/", "", { area: "/drive", page: "other" }],
    ["/s/token/../x", "", { area: "/drive", page: "other" }],
    ["/d/token", "", { area: "/drive", page: "drop", key: "token" }],
    ["/d/token/more", "", { area: "/drive", page: "other" }],
    ["/x/token", "", { area: "/admin", page: "other" }],
    ["/signup", "", { area: "/admin", page: "signup" }],
    ["/files/signup/verify", "/files", { area: "/admin", page: "signup", verify: true }],
    ["/signup/other", "", { area: "/admin", page: "other" }],
    ["/admin/users", "", { area: "/admin", page: "admin", section: "users", id: "" }],
    ["/admin/users/", "", { area: "/admin", page: "admin", section: "users", id: "" }],
    ["/admin/users/12", "", { area: "/admin", page: "admin", section: "users", id: "12" }],
    ["/files/admin/system", "/files", { area: "/admin", page: "admin", section: "system", id: "" }],
    ["/admin/templates/mail.share", "", { area: "/admin", page: "admin", section: "templates", id: "mail.share" }],
    ["/admin/users/12/more", "", { area: "/admin", page: "other" }],
    ["/admin/apps/3/setup", "", { area: "/admin", page: "admin", section: "apps", id: "3/setup" }],
    ["/admin/apps/3/setup/x", "", { area: "/admin", page: "other" }],
    ["/admin/apps/locks/setup", "", { area: "/admin", page: "other" }],
    ["/admin/users/%E0%A4%A", "", { area: "/admin", page: "other" }],
    ["/admin/usersx", "", files("/admin", "usersx")],
    // The administration sections live under /admin only; a storage may
    // carry a section's name.
    ["/drive/users", "", files("/drive", "users")],
  ];
  for (const [path, base, want] of cases) assert.deepEqual(place(path, base), want, path);
});

test("after sign-in the browser only goes to a page of this server", () => {
  const origin = "http://files.test";
  const cases = [
    ["/api/oauth/authorize?request=abc", "", "/api/oauth/authorize?request=abc"],
    ["/files/admin/x", "/files", "/files/admin/x"],
    ["http://files.test/admin/docs?x=1", "", "/admin/docs?x=1"],
    ["/admin/x", "/files", null],
    ["//evil.test/x", "", null],
    ["/\\evil.test", "", null],
    ["https://evil.test/admin/", "", null],
    ["javascript:alert(1)", "", null],
    ["admin/x", "", null],
    ["/admin/login?redirect=/x", "", null],
    ["/files/admin/login", "/files", null],
    ["/admin/a\nb", "", null],
    ["", "", null],
  ];
  for (const [raw, base, want] of cases) assert.equal(safeRedirect(raw, base, origin), want, raw);
});

test("the sign-in page remembers where the person was going", () => {
  assert.equal(loginFor("/files", "/admin", { pathname: "/files/admin/", search: "", hash: "" }), "/files/admin/login");
  assert.equal(
    loginFor("", "/drive", { pathname: "/drive/docs", search: "?a=1", hash: "" }),
    "/drive/login?redirect=%2Fdrive%2Fdocs%3Fa%3D1",
  );
});

test("the language is the first one wanted that the server offers", () => {
  const cases = [
    [["tr-TR", "en"], ["en", "tr"], "tr"],
    [["de-DE", "en-GB"], ["en", "tr"], "en"],
    [["de"], ["en", "tr"], "en"],
    [["", undefined, "TR"], ["en", "tr"], "tr"],
    [["de"], ["tr"], "tr"],
  ];
  for (const [wanted, offered, want] of cases) assert.equal(pickLanguage(wanted, offered), want, wanted.join());
});

test("folder and link addresses read back as what they name", () => {
  const cases = [
    ["", "Files", ""],
    ["/base", "My Files", "Photos/2024 summer"],
    ["", "Files", "a#b/c?d/%e"],
    ["", "Dosyalar", "çay/şeker"],
  ];
  for (const [base, storage, path] of cases) {
    const addr = folderPath(base, storage, path);
    assert.ok(!/[#?]/.test(addr), addr);
    assert.deepEqual(place(addr, base), { area: "/drive", page: "files", storage, path }, addr);
  }
  assert.equal(folderPath("", "", ""), "/drive/");
  const share = linkPath("/b", "s", "k/1", "x y/z");
  assert.equal(share, "/b/s/k%2F1/x%20y/z");
  assert.deepEqual(place(linkPath("", "s", "key", "x y/z"), ""), { area: "/drive", page: "share", key: "key", path: "x y/z" });
  assert.deepEqual(place(linkPath("", "d", "key"), ""), { area: "/drive", page: "drop", key: "key" });
});

test("only a plain left click is followed in place; the others are the browser's", () => {
  const plain = { button: 0, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false };
  assert.equal(plainClick(plain), true);
  for (const [what, change] of [
    ["middle button", { button: 1 }],
    ["right button", { button: 2 }],
    ["Cmd", { metaKey: true }],
    ["Ctrl", { ctrlKey: true }],
    ["Shift", { shiftKey: true }],
    ["Alt", { altKey: true }],
  ]) {
    assert.equal(plainClick({ ...plain, ...change }), false, what);
  }
  // Followed in place: the page goes there and the browser does not; else
  // the browser follows the link itself.
  for (const [click, went] of [[plain, ["7"]], [{ ...plain, ctrlKey: true }, []]]) {
    const gone = [];
    let prevented = false;
    followInPage({ ...click, preventDefault: () => (prevented = true) }, (to) => gone.push(to), "7");
    assert.deepEqual([gone, prevented], [went, went.length > 0]);
  }
});

test("sectionPath keeps an app's tab as a path and escapes other ids", () => {
  assert.equal(sectionPath("", "apps", "3/setup"), "/admin/apps/3/setup");
  assert.equal(sectionPath("/b", "apps", "3"), "/b/admin/apps/3");
  assert.equal(sectionPath("", "templates", "a/b"), "/admin/templates/a%2Fb");
});
