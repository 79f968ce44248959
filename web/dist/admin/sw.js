// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"c29047b41e53"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Bbm36GBc.js",revision:null},{url:"assets/AdminPage-Q6M9vd7m.js",revision:null},{url:"assets/Dialog-1d_M4cR5.js",revision:null},{url:"assets/DropPage-CCMnkAC3.js",revision:null},{url:"assets/FilesPage-CyMzCGis.js",revision:null},{url:"assets/GroupsSection-BZsGv-T-.js",revision:null},{url:"assets/LinksSection-BQiB9TKe.js",revision:null},{url:"assets/LoginPage-BHDPXqR0.js",revision:null},{url:"assets/Notice-V8Rxe8nN.js",revision:null},{url:"assets/OncePassword-0dD4JTWN.js",revision:null},{url:"assets/RolesSection-BvT-E0Pg.js",revision:null},{url:"assets/SharePage-DE7FvrTq.js",revision:null},{url:"assets/StoragesSection-xASg1img.js",revision:null},{url:"assets/TrashSection-CD5MBte2.js",revision:null},{url:"assets/TypeIcon-D1-pb4Zh.js",revision:null},{url:"assets/UserMenu-C1b4w8KB.js",revision:null},{url:"assets/UsersSection-DfvP3xSV.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Bq6RHGzQ.css",revision:null},{url:"assets/index-D69Dz_mx.js",revision:null},{url:"assets/linkapi-CVYzW8nP.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CEdtDQYb.js",revision:null}];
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
