// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"24d3ccb7d447"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-CCWt3V0g.js",revision:null},{url:"assets/DropPage-DaDEZRZl.js",revision:null},{url:"assets/FilesPage-CSLErTuX.js",revision:null},{url:"assets/GroupsSection-Uykk2ceu.js",revision:null},{url:"assets/LoginPage-DjOGf_eT.js",revision:null},{url:"assets/Notice-DBPFHu8Y.js",revision:null},{url:"assets/SharePage-Lk1cmCwU.js",revision:null},{url:"assets/StoragesSection-B04KfusP.js",revision:null},{url:"assets/TypeIcon-B9HMLCMz.js",revision:null},{url:"assets/UsersSection-fIo_49K7.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DRmDca9V.css",revision:null},{url:"assets/index-Do35bfat.js",revision:null},{url:"assets/linkapi-Dlhf8bTx.js",revision:null},{url:"assets/problems-CIPsE6Ev.js",revision:null},{url:"assets/transport-ByglZ1Kr.js",revision:null}];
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
