// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e03aac3ec7bb"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BSOKOdzM.js",revision:null},{url:"assets/AdminPage-saw-IsyC.js",revision:null},{url:"assets/Dialog-Bq-xVKV3.js",revision:null},{url:"assets/DropPage-BpnJxXbG.js",revision:null},{url:"assets/FilesPage-CcynDwoU.js",revision:null},{url:"assets/GroupsSection-BIrkrYP2.js",revision:null},{url:"assets/LinksSection-DZQhTYXu.js",revision:null},{url:"assets/LoginPage-CWe_8Dl9.js",revision:null},{url:"assets/Notice-Cj9ZL62I.js",revision:null},{url:"assets/OncePassword-CzT0DoKh.js",revision:null},{url:"assets/RolesSection-TaiE4vBa.js",revision:null},{url:"assets/SharePage-CNAoZ2_a.js",revision:null},{url:"assets/StoragesSection-CI2EBmJ_.js",revision:null},{url:"assets/TenantsSection-DMJG4iVE.js",revision:null},{url:"assets/TrashSection-DbQSdE88.js",revision:null},{url:"assets/TypeIcon-BKhj5RCv.js",revision:null},{url:"assets/UserMenu-X_OfcWZy.js",revision:null},{url:"assets/UsersSection-IiJWWvg0.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DeRuI-3D.js",revision:null},{url:"assets/index-gpSP-zk6.css",revision:null},{url:"assets/linkapi-gqa8gEns.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CFEgLycL.js",revision:null}];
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
