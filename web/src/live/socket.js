// The page's realtime socket: opened on /api/ws with the session cookie,
// reopened after a loss with a growing wait (1 s, doubling to 30 s). It
// keeps the folder the page shows and the entry it has open, and says them
// again after every reconnect; folder changes and presence come back to the
// callbacks.
const MIN_WAIT = 1000;
const MAX_WAIT = 30000;

export class LiveSocket {
  // base: the site's base path; onChange(msg) for "change" messages of the
  // folder subscribed, onPresence(users) for its presence.
  constructor({ base = "", onChange = () => {}, onPresence = () => {} } = {}) {
    this.base = base;
    this.onChange = onChange;
    this.onPresence = onPresence;
    this.path = null;
    this.file = "";
    this.wait = MIN_WAIT;
    this.timer = 0;
    this.ws = null;
    this.closed = false;
  }

  url() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return `${scheme}//${location.host}${this.base}/api/ws`;
  }

  open() {
    if (this.closed || typeof WebSocket === "undefined") return;
    let ws;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.retry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.wait = MIN_WAIT;
      if (this.path !== null) this.send({ type: "subscribe", path: this.path });
      if (this.file) this.send({ type: "focus", file: this.file });
    };
    ws.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!m || m.path !== this.path) return;
      if (m.type === "change") this.onChange(m);
      else if (m.type === "presence") this.onPresence(Array.isArray(m.users) ? m.users : []);
    };
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null;
      this.onPresence([]);
      this.retry();
    };
  }

  retry() {
    if (this.closed) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.open(), this.wait);
    this.wait = Math.min(this.wait * 2, MAX_WAIT);
  }

  send(m) {
    if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify(m));
  }

  // The folder the page shows ("Storage://path").
  subscribe(path) {
    if (path === this.path) return;
    this.path = path;
    this.file = "";
    this.send({ type: "subscribe", path });
  }

  // The entry the page has open ("" none).
  focus(name) {
    this.file = name || "";
    this.send({ type: "focus", file: this.file || null });
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onclose = null;
      ws.close();
    }
  }
}
