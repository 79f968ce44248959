// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"c3fc92501994"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-AMJhnDKE.js",revision:null},{url:"assets/LoginPage-DUNyo9S7.js",revision:null},{url:"assets/Notice-CR3vJi1w.js",revision:null},{url:"assets/StoragesSection-CGrTy3r4.js",revision:null},{url:"assets/UsersSection--U-gugIl.js",revision:null},{url:"assets/finder-7NhBDzs8.js",revision:null},{url:"assets/finder-BKJLHLYz.css",revision:null},{url:"assets/index-BWM1C9pq.js",revision:null},{url:"assets/index-adRrwTKy.css",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null}];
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
