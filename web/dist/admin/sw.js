// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"d3e37515b5d4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CqzGqk9Y.js",revision:null},{url:"assets/AdminPage-V9tjsy1j.js",revision:null},{url:"assets/AppearanceSection-DgPCCuAe.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-C2wIxqVj.js",revision:null},{url:"assets/DropPage-54OKt6xL.js",revision:null},{url:"assets/DuplicatesSection-BGAcC0Di.js",revision:null},{url:"assets/FieldInput-CQLlrnQ9.js",revision:null},{url:"assets/FilesPage-BeQ4ykJi.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-CSRbu9br.js",revision:null},{url:"assets/GroupsSection-ClO2zZTY.js",revision:null},{url:"assets/LinksSection-Cp4aC7n_.js",revision:null},{url:"assets/LoginPage-DcsmWtHO.js",revision:null},{url:"assets/Notice-DoZiGepS.js",revision:null},{url:"assets/OncePassword-DEZph-8x.js",revision:null},{url:"assets/ReplicationSection-QqdfVSBI.js",revision:null},{url:"assets/RolesSection-Bt5eOT-M.js",revision:null},{url:"assets/SearchSection-D7h1XRh1.js",revision:null},{url:"assets/SettingsSection-WH70BKcS.js",revision:null},{url:"assets/SharePage-BbVq3pf0.js",revision:null},{url:"assets/StoragesSection-DDhYhfyi.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-D55agU0-.js",revision:null},{url:"assets/TenantsSection-BVOvNgE_.js",revision:null},{url:"assets/ThumbnailsSection-z2QWycc6.js",revision:null},{url:"assets/TrashSection-CgGwMrxf.js",revision:null},{url:"assets/TypeIcon-DXRbQVPo.js",revision:null},{url:"assets/UserMenu-BjoPv_Ok.js",revision:null},{url:"assets/UsersSection-CqQkJ050.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-9hXOss9P.css",revision:null},{url:"assets/index-CddGn7Rl.js",revision:null},{url:"assets/linkapi-CBTIoNfh.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-BWYgvRgN.js",revision:null}];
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
