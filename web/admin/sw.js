// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"9b3e61c0d2a4"},{url:"manifest.webmanifest",revision:"41f7a2c85e0b"},{url:"assets/index-5d2f8a31.js",revision:null},{url:"assets/index-7c1e4b9a.css",revision:null}];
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
