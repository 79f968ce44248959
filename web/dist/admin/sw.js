// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"317eed87c7a1"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-XOJIxNrq.js",revision:null},{url:"assets/AdminPage-BsfnkwL9.js",revision:null},{url:"assets/AppearanceSection-BFc8Gdf8.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-CEmOnEse.js",revision:null},{url:"assets/DropPage-DZLlIoKS.js",revision:null},{url:"assets/FilesPage-BuWWp7sC.js",revision:null},{url:"assets/FilesPage-Znjo--5B.css",revision:null},{url:"assets/GrantsSection-BI4VB-8r.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-CrrTeu5x.js",revision:null},{url:"assets/LinksSection-Bc9NYKKs.js",revision:null},{url:"assets/LoginPage-TD757PM1.js",revision:null},{url:"assets/Notice-1Z-NDSLF.js",revision:null},{url:"assets/OncePassword-DH1kbFvR.js",revision:null},{url:"assets/RolesSection-Dg6YJDJY.js",revision:null},{url:"assets/SearchSection-wVGhHy8n.js",revision:null},{url:"assets/SettingsSection-BFVjQIAB.js",revision:null},{url:"assets/SharePage-a6VRjwFi.js",revision:null},{url:"assets/StoragesSection-BMTluS-l.js",revision:null},{url:"assets/TenantsSection-CaqcsOI-.js",revision:null},{url:"assets/ThumbnailsSection-Dmdp1sV4.js",revision:null},{url:"assets/TrashSection-CN50y4TT.js",revision:null},{url:"assets/TypeIcon-BX16rV2u.js",revision:null},{url:"assets/UserMenu-Bim1qOPR.js",revision:null},{url:"assets/UsersSection-C5c0EcQJ.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-COE9kmm_.js",revision:null},{url:"assets/index-D3-6AMoH.css",revision:null},{url:"assets/linkapi-C2R1Et3X.js",revision:null},{url:"assets/problems-DEy8ezqf.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-C4MTssiA.js",revision:null}];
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
