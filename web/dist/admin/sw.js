// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"e1661a1e3549"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-Dj9u2MFa.js",revision:null},{url:"assets/DropPage-HVtg-xhW.js",revision:null},{url:"assets/FilesPage-CQejJMwv.js",revision:null},{url:"assets/LoginPage-Q_G6EFxH.js",revision:null},{url:"assets/Notice-DXHn6ZZI.js",revision:null},{url:"assets/SharePage-C_rEiVq3.js",revision:null},{url:"assets/StoragesSection-CF1hwZoo.js",revision:null},{url:"assets/TypeIcon-DxtoSnPj.js",revision:null},{url:"assets/UsersSection-VHSZwH-t.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-D_rzWyIX.js",revision:null},{url:"assets/index-DnSWPOtI.css",revision:null},{url:"assets/linkapi-B3C1E0Hd.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-rDVgfJkA.js",revision:null}];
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
