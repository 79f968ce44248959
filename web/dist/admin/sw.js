// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"7436775de666"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BGMp2Yg5.js",revision:null},{url:"assets/AdminPage-CVgeH6hX.js",revision:null},{url:"assets/AppearanceSection-DppOl7iF.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-F_Sxo9uo.js",revision:null},{url:"assets/DropPage-p6OOLdXe.js",revision:null},{url:"assets/FilesPage-4kuAgb1i.css",revision:null},{url:"assets/FilesPage-DmLTx0WQ.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-Bs75WLRF.js",revision:null},{url:"assets/GroupsSection-CSJuBo-H.js",revision:null},{url:"assets/LinksSection-BnUzCpx9.js",revision:null},{url:"assets/LoginPage-CtcgplXr.js",revision:null},{url:"assets/Notice-CVymU74j.js",revision:null},{url:"assets/OncePassword-CE7PF2m6.js",revision:null},{url:"assets/RolesSection-CsDcI-iq.js",revision:null},{url:"assets/SettingsSection-DNkFsma3.js",revision:null},{url:"assets/SharePage-bYkCuxkw.js",revision:null},{url:"assets/StoragesSection-C5nbyZoI.js",revision:null},{url:"assets/TenantsSection-Cb5fqO9X.js",revision:null},{url:"assets/TrashSection-H0BpYMKR.js",revision:null},{url:"assets/TypeIcon-nnMxWHMH.js",revision:null},{url:"assets/UserMenu-BqoNNoo9.js",revision:null},{url:"assets/UsersSection-DI0Pw253.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-NP0uoMVy.css",revision:null},{url:"assets/index-xKmU6yc6.js",revision:null},{url:"assets/linkapi-BoLCxYZv.js",revision:null},{url:"assets/problems-C1bBb96U.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CUsVsOP9.js",revision:null}];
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
