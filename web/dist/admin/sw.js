// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b3660119dadd"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-FXNqutm4.js",revision:null},{url:"assets/AdminPage-BEIjtJId.js",revision:null},{url:"assets/AppearanceSection-Bs4owWbI.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-DzacA9g2.js",revision:null},{url:"assets/DropPage-BE5_zsLu.js",revision:null},{url:"assets/DuplicatesSection-B3lR8RAN.js",revision:null},{url:"assets/FieldInput-BLb-5y0w.js",revision:null},{url:"assets/FilesPage-DMTKtTaD.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-BvwwDvqk.js",revision:null},{url:"assets/GroupsSection-DDccrpyw.js",revision:null},{url:"assets/LinksSection-M-FledyO.js",revision:null},{url:"assets/LoginPage-CkP7rtYu.js",revision:null},{url:"assets/Notice-BKONqGl3.js",revision:null},{url:"assets/OncePassword-Y3CkW3Hv.js",revision:null},{url:"assets/ReplicationSection-DK5Sx1aB.js",revision:null},{url:"assets/RolesSection-1__2u4PU.js",revision:null},{url:"assets/SearchSection-CbsKX-3D.js",revision:null},{url:"assets/SettingsSection-BhBZ8xFB.js",revision:null},{url:"assets/SharePage-Dtgs_8FL.js",revision:null},{url:"assets/StoragesSection-C8zfMxUS.js",revision:null},{url:"assets/TenantSection-CJt_UHmy.js",revision:null},{url:"assets/TenantSection-Dcp8KNO4.css",revision:null},{url:"assets/TenantsSection-B5AtRs4n.js",revision:null},{url:"assets/ThumbnailsSection-CcdGTZuB.js",revision:null},{url:"assets/TrashSection-B4NvTI9v.js",revision:null},{url:"assets/TypeIcon-_V6GysMp.js",revision:null},{url:"assets/UserMenu-4GDXBdT5.js",revision:null},{url:"assets/UsersSection-WJl5tCnd.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-gvzK9O-j.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-DqhokBXC.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/replication-Bw7TgG5A.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-Bvenpn14.js",revision:null}];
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
