(function () {
  "use strict";
  var names = ["RTCPeerConnection", "webkitRTCPeerConnection", "mozRTCPeerConnection", "RTCDataChannel",
    "RTCSessionDescription", "RTCIceCandidate", "RTCRtpSender", "RTCRtpReceiver", "RTCRtpTransceiver",
    "RTCDtlsTransport", "RTCIceTransport", "RTCSctpTransport", "RTCCertificate", "RTCPeerConnectionIceEvent",
    "RTCDataChannelEvent", "RTCTrackEvent", "RTCDTMFSender", "RTCStatsReport", "RTCError", "RTCErrorEvent",
    "RTCEncodedAudioFrame", "RTCEncodedVideoFrame", "RTCRtpScriptTransform"];
  var define = Object.defineProperty;
  function neutralise(win) {
    if (!win) return win;
    for (var i = 0; i < names.length; i++) {
      try {
        define(win, names[i], { value: undefined, writable: false, configurable: false, enumerable: false });
      } catch (e) {
        try { delete win[names[i]]; } catch (e2) {}
      }
    }
    return win;
  }
  neutralise(window);
  // In a sandboxed page every frame is a foreign origin the page cannot
  // reach, so a frame's document must bring this script itself: a srcdoc
  // frame gets this very element (its policy, inherited from the page,
  // allows it by its hash) before its own content.
  var self = document.currentScript;
  var element = self ? "<script>" + self.textContent + "</scr" + "ipt>" : "";
  var setAttr = Element.prototype.setAttribute;
  function guardSrcdoc(el) {
    if (!element || !el || el.nodeName !== "IFRAME") return;
    var v = el.getAttribute("srcdoc");
    if (v === null || v.indexOf(element) === 0) return;
    try { setAttr.call(el, "srcdoc", element + v); } catch (e) {}
  }
  var IF = window.HTMLIFrameElement && window.HTMLIFrameElement.prototype;
  try {
    var sd = IF && Object.getOwnPropertyDescriptor(IF, "srcdoc");
    if (sd && sd.set) {
      define(IF, "srcdoc", { configurable: false, enumerable: sd.enumerable, get: sd.get,
        set: function (v) { sd.set.call(this, v); guardSrcdoc(this); } });
    }
  } catch (e) {}
  try {
    define(Element.prototype, "setAttribute", { writable: false, configurable: false, enumerable: false,
      value: function (name, value) {
        var out = setAttr.call(this, name, value);
        if (String(name).toLowerCase() === "srcdoc") guardSrcdoc(this);
        return out;
      } });
  } catch (e) {}
  var frameTypes = [window.HTMLIFrameElement, window.HTMLFrameElement, window.HTMLObjectElement, window.HTMLEmbedElement];
  function frameWindow(el) {
    try { return el.contentWindow; } catch (e) { return null; }
  }
  for (var f = 0; f < frameTypes.length; f++) {
    var T = frameTypes[f];
    if (!T) continue;
    var proto = T.prototype;
    try {
      var win = Object.getOwnPropertyDescriptor(proto, "contentWindow");
      var doc = Object.getOwnPropertyDescriptor(proto, "contentDocument");
      if (win && win.get) {
        define(proto, "contentWindow", { configurable: false, enumerable: win.enumerable,
          get: (function (g) { return function () { return neutralise(g.call(this)); }; })(win.get) });
      }
      if (doc && doc.get) {
        define(proto, "contentDocument", { configurable: false, enumerable: doc.enumerable,
          get: (function (g, w) {
            return function () { if (w) { try { neutralise(w.call(this)); } catch (e) {} } return g.call(this); };
          })(doc.get, win && win.get) });
      }
    } catch (e) {}
  }
  function frame(el) {
    guardSrcdoc(el);
    frameWindow(el);
  }
  function sweep(node) {
    if (!node || typeof node !== "object") return;
    try {
      var tag = node.nodeName;
      if (tag === "IFRAME" || tag === "FRAME" || tag === "OBJECT" || tag === "EMBED") frame(node);
      if (node.querySelectorAll) {
        var inner = node.querySelectorAll("iframe,frame,object,embed");
        for (var i = 0; i < inner.length; i++) frame(inner[i]);
      }
    } catch (e) {}
  }
  function sweepAll(list) {
    for (var i = 0; i < list.length; i++) sweep(list[i]);
  }
  function wrap(proto, name, withParent) {
    var orig = proto && proto[name];
    if (typeof orig !== "function") return;
    try {
      define(proto, name, { writable: false, configurable: false, enumerable: false,
        value: function () {
          var out = orig.apply(this, arguments);
          sweepAll(arguments);
          sweep(this);
          if (withParent) sweep(this.parentNode);
          return out;
        } });
    } catch (e) {}
  }
  var N = window.Node && window.Node.prototype, E = window.Element && window.Element.prototype;
  ["appendChild", "insertBefore", "replaceChild"].forEach(function (n) { wrap(N, n, false); });
  ["append", "prepend", "after", "before", "replaceWith", "insertAdjacentElement", "insertAdjacentHTML",
   "replaceChildren"].forEach(function (n) { wrap(E, n, true); });
  ["innerHTML", "outerHTML"].forEach(function (n) {
    var p = E, d = null;
    while (p && !(d = Object.getOwnPropertyDescriptor(p, n))) p = Object.getPrototypeOf(p);
    if (!d || !d.set) return;
    try {
      define(E, n, { configurable: false, enumerable: d.enumerable, get: d.get,
        set: function (v) {
          var parent = this.parentNode;
          d.set.call(this, v);
          sweep(this);
          sweep(parent);
        } });
    } catch (e) {}
  });
  // Whatever inserts a frame or changes its srcdoc otherwise is seen before
  // the frame's document loads.
  try {
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        var r = records[i];
        if (r.type === "attributes") sweep(r.target);
        else sweepAll(r.addedNodes);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["srcdoc"] });
  } catch (e) {}
  window.addEventListener("load", function (ev) {
    var t = ev.target;
    if (t && t !== document && t.nodeName) sweep(t);
  }, true);
})();
