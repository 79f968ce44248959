// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"96f6b13c1926"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-CSycNu9l.js",revision:null},{url:"assets/LoginPage-5Co5HKB1.js",revision:null},{url:"assets/Notice-BlN3wK_0.js",revision:null},{url:"assets/UsersSection-C1m2UEoz.js",revision:null},{url:"assets/finder-BKJLHLYz.css",revision:null},{url:"assets/finder-DeeZYW8z.js",revision:null},{url:"assets/index-DHaTxLKg.css",revision:null},{url:"assets/index-DxGbPj9e.js",revision:null}];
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
