// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0d88d787074a"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-CCtFNM0Y.js",revision:null},{url:"assets/AdminPage-zD-S64Ir.js",revision:null},{url:"assets/AppearanceSection-C9Mg-r4u.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-3i4S0U4J.js",revision:null},{url:"assets/DropPage-BqtMBLJC.js",revision:null},{url:"assets/DuplicatesSection-COBqtWj8.js",revision:null},{url:"assets/FieldInput-DTYclh4F.js",revision:null},{url:"assets/FilesPage-BGPEGBFA.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-Bz8_pftm.js",revision:null},{url:"assets/GroupsSection-CoBgHlwD.js",revision:null},{url:"assets/LinksSection-CPB3LSDp.js",revision:null},{url:"assets/LoginPage-BCNdrMF7.js",revision:null},{url:"assets/Notice-D5oM68th.js",revision:null},{url:"assets/OncePassword-ATDDEGrZ.js",revision:null},{url:"assets/ReplicationSection-DEcxASIG.js",revision:null},{url:"assets/RolesSection-EUyAqFsx.js",revision:null},{url:"assets/SearchSection-D3bq5Stg.js",revision:null},{url:"assets/SettingsSection-Ln-RldKR.js",revision:null},{url:"assets/SharePage-BUDPVPWw.js",revision:null},{url:"assets/StoragesSection-CEVy2BEg.js",revision:null},{url:"assets/TenantSection-DGXMp-Vl.js",revision:null},{url:"assets/TenantSection-Dcp8KNO4.css",revision:null},{url:"assets/TenantsSection-DKuxsHRH.js",revision:null},{url:"assets/ThumbnailsSection-DNZ2T-MZ.js",revision:null},{url:"assets/TrashSection-Drz_pRPB.js",revision:null},{url:"assets/TypeIcon-BJAIpE7b.js",revision:null},{url:"assets/UserMenu-CPqN3TEW.js",revision:null},{url:"assets/UsersSection-CTAKDfU5.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CrALduAP.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-BrE0rri0.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/replication-Bw7TgG5A.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B0lsnoGw.js",revision:null}];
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
