// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"33d77888db56"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DZQQ0nAo.js",revision:null},{url:"assets/AdminPage-cZNnqCQK.js",revision:null},{url:"assets/AppearanceSection-DwRCA-OS.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Bnbu_n2d.js",revision:null},{url:"assets/DropPage-DwtJei9R.js",revision:null},{url:"assets/FilesPage-Dr_wb2EE.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-l3e1iDrK.js",revision:null},{url:"assets/GroupsSection-Ba0F8mFr.js",revision:null},{url:"assets/LinksSection-CD8iClf0.js",revision:null},{url:"assets/LoginPage-CWUPBDON.js",revision:null},{url:"assets/Notice-DoZAOY59.js",revision:null},{url:"assets/OncePassword-BmfiEcKX.js",revision:null},{url:"assets/RolesSection-Dx7BLVFv.js",revision:null},{url:"assets/SearchSection-DaFpfsiI.js",revision:null},{url:"assets/SettingsSection-BtGS6Ok_.js",revision:null},{url:"assets/SharePage-BvCAEswi.js",revision:null},{url:"assets/StoragesSection-D8ier8XI.js",revision:null},{url:"assets/TenantsSection-Bo81Mgnv.js",revision:null},{url:"assets/ThumbnailsSection-CY7pcnj6.js",revision:null},{url:"assets/TrashSection-DeBv_ZT-.js",revision:null},{url:"assets/TypeIcon-A8AYtgJ1.js",revision:null},{url:"assets/UserMenu-pNn_wd0g.js",revision:null},{url:"assets/UsersSection-B5m83hYM.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-NkCv66br.css",revision:null},{url:"assets/index-bmx7Cywq.js",revision:null},{url:"assets/linkapi-C4MKWv7z.js",revision:null},{url:"assets/problems-DEy8ezqf.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CLEKARVZ.js",revision:null}];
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
