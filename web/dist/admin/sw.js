// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"63a9199191b6"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-KboBbji_.js",revision:null},{url:"assets/AdminPage-ilAOaiYs.js",revision:null},{url:"assets/AppearanceSection-BpqGg-Ak.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-5JnE2m6M.js",revision:null},{url:"assets/DropPage-D7a4b3WU.js",revision:null},{url:"assets/DuplicatesSection-DnEsnGTa.js",revision:null},{url:"assets/FieldInput-M2xKWgL_.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/FilesPage-fTg5e6sR.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-DCaCbcU6.js",revision:null},{url:"assets/GroupsSection-CHFSo0AI.js",revision:null},{url:"assets/LinksSection-rD2NpzH9.js",revision:null},{url:"assets/LoginPage-DyKaYQrA.js",revision:null},{url:"assets/Notice-ExDItmjP.js",revision:null},{url:"assets/OncePassword-DZELAVO7.js",revision:null},{url:"assets/ReplicationSection-ChsaV0OH.js",revision:null},{url:"assets/RolesSection-DiCRw0ra.js",revision:null},{url:"assets/SearchSection-DNewxcbl.js",revision:null},{url:"assets/SettingsSection-DZSC6clp.js",revision:null},{url:"assets/SharePage-rhEsGYGh.js",revision:null},{url:"assets/StoragesSection-Dk7gzxB2.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-pwM2lli2.js",revision:null},{url:"assets/TenantsSection-CXnEGMdG.js",revision:null},{url:"assets/ThumbnailsSection-3XGMsXO8.js",revision:null},{url:"assets/TrashSection-CCUbloOm.js",revision:null},{url:"assets/TypeIcon-3VYOeBPo.js",revision:null},{url:"assets/UserMenu-AvKzshhJ.js",revision:null},{url:"assets/UsersSection-BQyyxhII.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-hnoE_ZXQ.js",revision:null},{url:"assets/index-vWDd6Ix7.css",revision:null},{url:"assets/linkapi-CYikF4Xj.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-CuukeH2T.js",revision:null}];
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
