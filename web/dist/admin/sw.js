// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"79fcff4b6462"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-D_d8cPWl.js",revision:null},{url:"assets/AdminPage-Brwdge4s.js",revision:null},{url:"assets/Dialog-7R3T80Me.js",revision:null},{url:"assets/DropPage-CazAtcij.js",revision:null},{url:"assets/FilesPage-JJQUC5dj.js",revision:null},{url:"assets/GroupsSection-CoGZXHHh.js",revision:null},{url:"assets/LinksSection-CmgpKedX.js",revision:null},{url:"assets/LoginPage-Bue0LcQM.js",revision:null},{url:"assets/Notice--e_TowG9.js",revision:null},{url:"assets/OncePassword-C2PjY69b.js",revision:null},{url:"assets/RolesSection-CQz8P3NA.js",revision:null},{url:"assets/SharePage-BFDxSif2.js",revision:null},{url:"assets/StoragesSection-CYKCiVzC.js",revision:null},{url:"assets/TrashSection-VnOVlCDz.js",revision:null},{url:"assets/TypeIcon-CymSde3U.js",revision:null},{url:"assets/UserMenu-B3nFSR-9.js",revision:null},{url:"assets/UsersSection-48M_C686.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BHgpMtNk.css",revision:null},{url:"assets/index-nhdk9plu.js",revision:null},{url:"assets/linkapi-CfOmpVWI.js",revision:null},{url:"assets/problems-CyXfqIj0.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-Hf_fbDqy.js",revision:null}];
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
