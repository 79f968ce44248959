import assert from "node:assert/strict";
import { test } from "node:test";
import { pickLanguage } from "../src/i18n.js";
import { loginFor, place, safeRedirect } from "../src/site.js";

test("the address names the page", () => {
  const cases = [
    ["/admin/", "", { area: "/admin", page: "files" }],
    ["/admin/login", "", { area: "/admin", page: "login" }],
    ["/drive/login", "", { area: "/drive", page: "login" }],
    ["/drive/a/b", "", { area: "/drive", page: "files" }],
    ["/files/admin/login", "/files", { area: "/admin", page: "login" }],
    ["/files/edit/x.txt", "", { area: "/admin", page: "files" }],
    ["/admin/loginx", "", { area: "/admin", page: "files" }],
    ["/s/token", "", { area: "/admin", page: "other" }],
    ["/admin/users", "", { area: "/admin", page: "admin", section: "users", id: "" }],
    ["/admin/users/", "", { area: "/admin", page: "admin", section: "users", id: "" }],
    ["/admin/users/12", "", { area: "/admin", page: "admin", section: "users", id: "12" }],
    ["/files/admin/system", "/files", { area: "/admin", page: "admin", section: "system", id: "" }],
    ["/admin/templates/mail.share", "", { area: "/admin", page: "admin", section: "templates", id: "mail.share" }],
    ["/admin/users/12/more", "", { area: "/admin", page: "other" }],
    ["/admin/users/%E0%A4%A", "", { area: "/admin", page: "other" }],
    ["/admin/usersx", "", { area: "/admin", page: "files" }],
    // The administration sections live under /admin only; other pages of
    // the file manager keep their addresses.
    ["/drive/users", "", { area: "/drive", page: "files" }],
    ["/admin/shares", "", { area: "/admin", page: "files" }],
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
