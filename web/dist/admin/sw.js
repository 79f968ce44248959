// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"b154e33d69e4"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/LoginPage-C2fAT2hz.js",revision:null},{url:"assets/Notice-BfdMn78a.js",revision:null},{url:"assets/finder-BKJLHLYz.css",revision:null},{url:"assets/finder-CtsU5TPS.js",revision:null},{url:"assets/index-BhY6mA0w.js",revision:null},{url:"assets/index-Ce1fGouV.css",revision:null}];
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
