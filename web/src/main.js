// Starts the page the address names: the sign-in page, the public page of
// a share or a file request (never asking who is signed in), or, for a
// person who is signed in, the file manager or the administration.
import { createApp } from "vue";
import { createApi } from "./api.js";
import { readCapabilities } from "./capabilities.js";
import { loadTexts } from "./i18n.js";
import { firstSection } from "./admin/sections.js";
import { leftForCheckout } from "./admin/tenant/tenant.js";
import { basePath, loginFor, place, sectionPath } from "./site.js";
import { applyDefaultTheme, applyOperatorCSS } from "./themes.js";
import "./style.css";

async function notice(base, langs, key, href, detail = "") {
  const [{ t }, { default: Notice }] = await Promise.all([loadTexts(base, langs), import("./files/Notice.vue")]);
  document.title = t("app.name");
  const text = detail ? `${t(key)} (${detail})` : t(key);
  createApp(Notice, { t, text, href, link: t("page.home") }).mount("#app");
}

// Who is signed in. While the server cannot check the session (503: what
// it leans on is down) or cannot be reached at all, the session is kept:
// the page says so and asks again after the wait the server names.
async function whoAmI(api, base, browser) {
  let shown = null;
  for (;;) {
    const me = await api.get("/api/auth/me");
    if (me.status !== 503 && me.status !== 0) {
      if (shown) shown.unmount();
      return me;
    }
    if (!shown) {
      const [{ t }, { default: Notice }] = await Promise.all([loadTexts(base, browser), import("./files/Notice.vue")]);
      document.title = t("app.name");
      const text = me.data.message || t("signin.network");
      shown = createApp(Notice, { t, text: `${text} ${t("page.retrying")}` });
      shown.mount("#app");
    }
    const wait = Math.min(Math.max(Number(me.headers.get("Retry-After")) || 5, 1), 60);
    await new Promise((done) => setTimeout(done, wait * 1000));
  }
}

async function start() {
  const base = basePath();
  const api = createApi(base);
  const where = place(location.pathname, base);
  const { area, page, section, id } = where;
  // The installation's default theme paints every page, the sign-in and
  // public pages included.
  await applyDefaultTheme(api);
  const browser = navigator.languages?.length ? navigator.languages : [navigator.language];

  if ("serviceWorker" in navigator) {
    navigator.serviceWorker.register(`${base}/admin/sw.js`, { scope: `${base}/admin/` }).catch(() => {});
  }

  if (page === "login") {
    const [{ t }, { default: LoginPage }] = await Promise.all([loadTexts(base, browser), import("./signin/LoginPage.vue")]);
    document.title = `${t("signin.title")} · ${t("app.name")}`;
    createApp(LoginPage, { api, t, area }).mount("#app");
    return;
  }
  if (page === "signup") {
    const [{ t }, { default: SignupPage }] = await Promise.all([loadTexts(base, browser), import("./signup/SignupPage.vue")]);
    document.title = `${t("signup.title")} · ${t("app.name")}`;
    createApp(SignupPage, { api, t, verify: Boolean(where.verify) }).mount("#app");
    return;
  }
  // A payer back from card checkout lands on the root: the page of the
  // tenant they paid for takes them in.
  const billing = new URLSearchParams(location.search).get("billing");
  if (page === "admin" || page === "files" || page === "other") {
    if (billing && !section && area === "/admin" && (page !== "files" || (!where.storage && !where.path))) {
      const tenant = leftForCheckout().tenant || "";
      const q = new URLSearchParams({ billing });
      if (tenant) q.set("tenant", tenant);
      location.replace(`${sectionPath(base, "tenant")}?${q}`);
      return;
    }
  }
  if (page === "share" || page === "drop") {
    const [{ lang, t }, { default: Page }] = await Promise.all([
      loadTexts(base, browser),
      page === "share" ? import("./public/SharePage.vue") : import("./public/DropPage.vue"),
    ]);
    document.title = t("app.name");
    createApp(Page, { api, t, lang, linkKey: where.key, path: where.path || "" }).mount("#app");
    return;
  }
  const home = `${base}${area}/`;
  if (page === "other") return notice(base, browser, "page.missing", home);

  // A visitor the server saw with no session goes to the sign-in page at
  // once, without asking who is signed in and being refused.
  if (document.querySelector('meta[name="tavmo-signed-out"]')) {
    location.replace(loginFor(base, area, location));
    return;
  }
  const me = await whoAmI(api, base, browser);
  if (me.status === 401) {
    location.replace(loginFor(base, area, location));
    return;
  }
  if (!me.ok || !me.data.user) return notice(base, browser, "page.failed", "", me.data.message || me.data.error);
  // The realm of the caller's tenant rides with the account: the pages of
  // a customer tenant's administrator leave the platform's sections alone.
  // So does whether they still sign in with the first start's password.
  const user = { ...me.data.user };
  if (me.data.realm) user.realm = me.data.realm;
  if (me.data.first_run_password === true) user.first_run_password = true;
  // The operator's stylesheet is for the pages of someone signed in.
  await applyOperatorCSS(api);
  const permissions = Array.isArray(me.data.permissions) ? me.data.permissions : [];
  const wanted = [user.locale, ...browser];
  // What the server offers this person decides which entries, buttons and
  // editors the pages show.
  if (page === "admin") {
    const [{ lang, offered, t }, { default: AdminPage }, caps] = await Promise.all([
      loadTexts(base, wanted),
      import("./admin/AdminPage.vue"),
      readCapabilities(api),
    ]);
    createApp(AdminPage, { api, t, lang, offered, user, permissions, section, id, caps }).mount("#app");
    return;
  }
  const [{ lang, offered, t }, { default: FilesPage }, caps] = await Promise.all([
    loadTexts(base, wanted),
    import("./files/FilesPage.vue"),
    readCapabilities(api),
  ]);
  document.title = t("app.name");
  const into = firstSection(user, permissions);
  const adminHref = into ? sectionPath(base, into) : "";
  const start = { storage: where.storage || "", path: where.path || "" };
  createApp(FilesPage, { api, t, lang, offered, user, area, adminHref, start, caps }).mount("#app");
}

start();
