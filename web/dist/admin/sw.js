// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a0fa4b6f441d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BkWlt69P.js",revision:null},{url:"assets/AdminPage-D4D6mSXt.js",revision:null},{url:"assets/AppearanceSection-B42JR41a.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-sYimHElq.js",revision:null},{url:"assets/DropPage-BLJek03R.js",revision:null},{url:"assets/DuplicatesSection-D7xNFxoD.js",revision:null},{url:"assets/FieldInput-BHSJVWxV.js",revision:null},{url:"assets/FilesPage-DTLLSqJZ.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BbFZL64d.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-C6a0cHCH.js",revision:null},{url:"assets/LinksSection-DkdPbauf.js",revision:null},{url:"assets/LoginPage-C3lKbq-N.js",revision:null},{url:"assets/Notice-BiPwyAQD.js",revision:null},{url:"assets/OncePassword-zdoukyA7.js",revision:null},{url:"assets/ReplicationSection-8nBAHJ5B.js",revision:null},{url:"assets/RolesSection-BbZwldIU.js",revision:null},{url:"assets/SearchSection-C4pyO1pE.js",revision:null},{url:"assets/SettingsSection-CvHLZL1l.js",revision:null},{url:"assets/SharePage-B9S7LQDS.js",revision:null},{url:"assets/StoragesSection-CKdGghOU.js",revision:null},{url:"assets/TenantSection-B9uy2pvH.css",revision:null},{url:"assets/TenantSection-DUWWDsKz.js",revision:null},{url:"assets/TenantsSection-DWD23hzn.js",revision:null},{url:"assets/ThumbnailsSection-Dp4ibbJp.js",revision:null},{url:"assets/TrashSection-YRGYMtjG.js",revision:null},{url:"assets/TypeIcon-gTQM2S6k.js",revision:null},{url:"assets/UserMenu-CXhqCcuS.js",revision:null},{url:"assets/UsersSection-CUVrcMwt.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/clipboard-BMKq-Pvn.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CFprylEw.js",revision:null},{url:"assets/index-vE_7KZPR.css",revision:null},{url:"assets/linkapi-DPYpgJnG.js",revision:null},{url:"assets/problems-CSqWS0x7.js",revision:null},{url:"assets/replication-Bw7TgG5A.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-C4e78CH2.js",revision:null}];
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
