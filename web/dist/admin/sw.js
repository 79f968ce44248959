// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"96c745a11ef0"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-B7EEdUIR.js",revision:null},{url:"assets/AdminPage-C7bIl2VX.js",revision:null},{url:"assets/Dialog-BGcjQrb8.js",revision:null},{url:"assets/DropPage-DpRZYFAE.js",revision:null},{url:"assets/FilesPage-BZe-Avt7.js",revision:null},{url:"assets/GroupsSection-BU9R2AXg.js",revision:null},{url:"assets/LinksSection-Cd_IeQrz.js",revision:null},{url:"assets/LoginPage-kXfW0m-E.js",revision:null},{url:"assets/Notice-CY1RDpcl.js",revision:null},{url:"assets/OncePassword-CleQr_JR.js",revision:null},{url:"assets/RolesSection-DSMaGbhS.js",revision:null},{url:"assets/SharePage-jKZf0JQv.js",revision:null},{url:"assets/StoragesSection-CrrRDA9e.js",revision:null},{url:"assets/TrashSection-CUUkT91j.js",revision:null},{url:"assets/TypeIcon-B4IWK2cW.js",revision:null},{url:"assets/UserMenu-DNIpR6QI.js",revision:null},{url:"assets/UsersSection-DVUS4Q4N.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BHgpMtNk.css",revision:null},{url:"assets/index-BVD_h3jM.js",revision:null},{url:"assets/linkapi-DkMEJ049.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-virdxdnw.js",revision:null}];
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
