// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"599ff3bcb5a1"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BLQ8tDNW.js",revision:null},{url:"assets/AdminPage-DF3hwhqN.js",revision:null},{url:"assets/AppearanceSection-k6TnpOyG.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-sFxcaPoe.js",revision:null},{url:"assets/DropPage-qJbY7h6e.js",revision:null},{url:"assets/FilesPage-BJl1XXxO.js",revision:null},{url:"assets/GrantsSection-BFfHcR1Y.js",revision:null},{url:"assets/GrantsSection-BlFjSTcv.css",revision:null},{url:"assets/GroupsSection-CBo14mR7.js",revision:null},{url:"assets/LinksSection-DpOA6nXE.js",revision:null},{url:"assets/LoginPage-D96kof4X.js",revision:null},{url:"assets/Notice-CTOWQF1p.js",revision:null},{url:"assets/OncePassword-CeNZkAK8.js",revision:null},{url:"assets/RolesSection-CA1zxYBj.js",revision:null},{url:"assets/SettingsSection-Bg6CzYkj.js",revision:null},{url:"assets/SharePage-B6xqrqW5.js",revision:null},{url:"assets/StoragesSection-CJZSnmrC.js",revision:null},{url:"assets/TenantsSection-BQqqKP_C.js",revision:null},{url:"assets/TrashSection-C70z0rlZ.js",revision:null},{url:"assets/TypeIcon-CYSXGEFP.js",revision:null},{url:"assets/UserMenu-BcqBFr2d.js",revision:null},{url:"assets/UsersSection-CsPPeUo9.js",revision:null},{url:"assets/_plugin-vue_export-helper-DlAUqK2U.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-25dJknbe.css",revision:null},{url:"assets/index-CjN75kfS.js",revision:null},{url:"assets/linkapi-BQTUCDKy.js",revision:null},{url:"assets/problems-C1bBb96U.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-DWQmBMEa.js",revision:null}];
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
