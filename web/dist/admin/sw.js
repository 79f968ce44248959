// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8c378a8ed569"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-C0iHzPYW.js",revision:null},{url:"assets/AdminPage-B0cYrzh1.js",revision:null},{url:"assets/Dialog-CzmYAjT2.js",revision:null},{url:"assets/DropPage-Cb345bWT.js",revision:null},{url:"assets/FilesPage-CoBrehj6.js",revision:null},{url:"assets/GroupsSection-C-t44ZF3.js",revision:null},{url:"assets/LinksSection-D-BX6efv.js",revision:null},{url:"assets/LoginPage-B33ssc80.js",revision:null},{url:"assets/Notice-DNs24Huh.js",revision:null},{url:"assets/OncePassword-DanLJ3Te.js",revision:null},{url:"assets/RolesSection-CLDwIyUz.js",revision:null},{url:"assets/SharePage-pjS7xq3f.js",revision:null},{url:"assets/StoragesSection-Eff_qV85.js",revision:null},{url:"assets/TrashSection-DqYnItBS.js",revision:null},{url:"assets/TypeIcon-D-TCX7-B.js",revision:null},{url:"assets/UserMenu-CdhM61mq.js",revision:null},{url:"assets/UsersSection-ETQHs6vV.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-1aQ5RZzB.css",revision:null},{url:"assets/index-DfSrlc58.js",revision:null},{url:"assets/linkapi-D7Bbh9wk.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-3x8tCyiy.js",revision:null}];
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
