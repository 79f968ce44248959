// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"1fcb20237691"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DqjBoo_9.js",revision:null},{url:"assets/AdminPage-cesOu-GY.js",revision:null},{url:"assets/AppearanceSection-DK_UEnBX.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Cqamq2Dx.js",revision:null},{url:"assets/DropPage-D3osKwW5.js",revision:null},{url:"assets/FilesPage-cCzoXKN1.js",revision:null},{url:"assets/GroupsSection-CWas4bPH.js",revision:null},{url:"assets/LinksSection-CWGm3Wo1.js",revision:null},{url:"assets/LoginPage-CgfR3_mE.js",revision:null},{url:"assets/Notice-C2d5Y7uW.js",revision:null},{url:"assets/OncePassword-CGRGdfQo.js",revision:null},{url:"assets/RolesSection-DTXXx6VS.js",revision:null},{url:"assets/SettingsSection-DwmHFlAF.js",revision:null},{url:"assets/SharePage-CSrC0iBn.js",revision:null},{url:"assets/StoragesSection-Cya7m0qW.js",revision:null},{url:"assets/TenantsSection-COKD6ta0.js",revision:null},{url:"assets/TrashSection-C-3OZR9q.js",revision:null},{url:"assets/TypeIcon-CaB6TSch.js",revision:null},{url:"assets/UserMenu-Bl3NZ3V2.js",revision:null},{url:"assets/UsersSection-BxZLZmLv.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-25dJknbe.css",revision:null},{url:"assets/index-DpepEOzC.js",revision:null},{url:"assets/linkapi-cDkkWlXv.js",revision:null},{url:"assets/problems-C1bBb96U.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-GzVyz5IE.js",revision:null}];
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
