// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"ae776b147364"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C2--G9_2.js",revision:null},{url:"assets/AdminPage-CXx4DGLW.js",revision:null},{url:"assets/AppearanceSection-DWo5w_KQ.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-BybfdAh8.js",revision:null},{url:"assets/DropPage-CTYjfAVM.js",revision:null},{url:"assets/FilesPage-1w4Q9_RO.js",revision:null},{url:"assets/FilesPage-4kuAgb1i.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-DcB_L8Gj.js",revision:null},{url:"assets/GroupsSection-CttkHvdq.js",revision:null},{url:"assets/LinksSection-D5ORmSGE.js",revision:null},{url:"assets/LoginPage-Dda_K0XS.js",revision:null},{url:"assets/Notice-D1vka8mi.js",revision:null},{url:"assets/OncePassword-BqVjSTgY.js",revision:null},{url:"assets/RolesSection-Duprxno4.js",revision:null},{url:"assets/SettingsSection-CQaPwYZm.js",revision:null},{url:"assets/SharePage-BGyIWpsD.js",revision:null},{url:"assets/StoragesSection-DPy3_qA8.js",revision:null},{url:"assets/TenantsSection-B5kVsccR.js",revision:null},{url:"assets/TrashSection-CzJMA3Kv.js",revision:null},{url:"assets/TypeIcon-Dh07iwW7.js",revision:null},{url:"assets/UserMenu-kiE0aguk.js",revision:null},{url:"assets/UsersSection-BiGGH8MR.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bh03Gpjf.js",revision:null},{url:"assets/index-NP0uoMVy.css",revision:null},{url:"assets/linkapi-DmJ0kVuu.js",revision:null},{url:"assets/problems-BsPFfOr-.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CE0DBYpb.js",revision:null}];
const CACHE = "tavmo-shell-" + PRECACHE.map((e) => e.revision || "").join("");

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE.map((e) => e.url))));
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  );
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(fetch(event.request).catch(() => caches.match("index.html")));
});
