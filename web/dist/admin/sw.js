// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8149eb7fa3d6"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-DOEqArcD.js",revision:null},{url:"assets/LoginPage-BE5Zf8RF.js",revision:null},{url:"assets/Notice-DGhc3nvD.js",revision:null},{url:"assets/finder-BKJLHLYz.css",revision:null},{url:"assets/finder-DD8o_mkz.js",revision:null},{url:"assets/index-DHaTxLKg.css",revision:null},{url:"assets/index-jgjcoAGH.js",revision:null}];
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
