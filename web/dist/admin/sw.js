// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"60cff573ba7a"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-CgkWx78R.js",revision:null},{url:"assets/DropPage-DBJmEJiQ.js",revision:null},{url:"assets/FilesPage-B5KnhmSZ.js",revision:null},{url:"assets/LoginPage-Dm43aOs1.js",revision:null},{url:"assets/Notice-LYudgjcE.js",revision:null},{url:"assets/SharePage-DsySoOri.js",revision:null},{url:"assets/StoragesSection-Bqqt4rzC.js",revision:null},{url:"assets/TypeIcon-qqacRmaA.js",revision:null},{url:"assets/UsersSection-C3Pv8Kbs.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BgLqZUEA.js",revision:null},{url:"assets/index-DnSWPOtI.css",revision:null},{url:"assets/linkapi-CDe_DIDr.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-uPUTF_KJ.js",revision:null}];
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
