// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"0119370e814f"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-eJWVC1NL.js",revision:null},{url:"assets/AdminPage-BXzFa3PO.js",revision:null},{url:"assets/AppearanceSection-CuMWSMOs.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Kszes2fQ.js",revision:null},{url:"assets/DropPage-IEuGa7Iu.js",revision:null},{url:"assets/DuplicatesSection-3uxvzTwo.js",revision:null},{url:"assets/FieldInput-_VX2daLG.js",revision:null},{url:"assets/FilesPage-D9Uo18Wd.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GrantsSection-CCqzyFUv.js",revision:null},{url:"assets/GroupsSection-BaCEqu3N.js",revision:null},{url:"assets/LinksSection-BfAs3k2j.js",revision:null},{url:"assets/LoginPage-D7b8XFl6.js",revision:null},{url:"assets/Notice-CpVeBKXp.js",revision:null},{url:"assets/OncePassword-CBCMARHD.js",revision:null},{url:"assets/ReplicationSection-DWI_qKl3.js",revision:null},{url:"assets/RolesSection-Y1-meCuA.js",revision:null},{url:"assets/SearchSection-DINDKPF3.js",revision:null},{url:"assets/SettingsSection-BSntBYv2.js",revision:null},{url:"assets/SharePage-DCrrHMtx.js",revision:null},{url:"assets/StoragesSection-DAzx955m.js",revision:null},{url:"assets/TenantSection-Cu4Is_IV.css",revision:null},{url:"assets/TenantSection-FA5mnWSc.js",revision:null},{url:"assets/TenantsSection-DbVJiz-B.js",revision:null},{url:"assets/ThumbnailsSection-D_QpTrYK.js",revision:null},{url:"assets/TrashSection-BXfkV2Ty.js",revision:null},{url:"assets/TypeIcon-XSWleQMZ.js",revision:null},{url:"assets/UserMenu-BLVOblOj.js",revision:null},{url:"assets/UsersSection-kyY3NANM.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CmFGMZKc.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-isPGmyqH.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/storages-DUYrpTHM.js",revision:null},{url:"assets/transport-DNsa8mIE.js",revision:null}];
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
