// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"a3b5e1e09917"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-Di0infrs.js",revision:null},{url:"assets/AdminPage-rMi9472O.js",revision:null},{url:"assets/Dialog-CiVn1nab.js",revision:null},{url:"assets/DropPage-PVNzm0_A.js",revision:null},{url:"assets/FilesPage-Bp7ia4Ty.js",revision:null},{url:"assets/GroupsSection-CdAf_CF_.js",revision:null},{url:"assets/LinksSection-ueEOhezH.js",revision:null},{url:"assets/LoginPage-lRsBYm1Z.js",revision:null},{url:"assets/Notice-BNJ7yqUh.js",revision:null},{url:"assets/OncePassword-CQnzbfjp.js",revision:null},{url:"assets/RolesSection-BaW_IXJo.js",revision:null},{url:"assets/SharePage-CeC7XVoO.js",revision:null},{url:"assets/StoragesSection-BiWahNHJ.js",revision:null},{url:"assets/TrashSection-BShauuNR.js",revision:null},{url:"assets/TypeIcon-DixXuP-p.js",revision:null},{url:"assets/UserMenu-CTr6goPI.js",revision:null},{url:"assets/UsersSection-DMq5TR05.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CQnwKIAd.css",revision:null},{url:"assets/index-V2OvdeZ-.js",revision:null},{url:"assets/linkapi-DcBAn-kf.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-D0BGvImk.js",revision:null}];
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
