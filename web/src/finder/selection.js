// Selection of the file manager's items with the pointer: a click selects
// one item, Ctrl or Cmd adds or removes one, Shift extends from the last
// item clicked, and a rectangle dragged over the empty space selects what it
// touches. It offers the part of the DragSelect interface that the file
// manager component calls, so the component's own selection library (under
// a licence we do not ship) is replaced by this module at build time.

const LISTENED = ["DS:start:pre", "DS:end", "DS:scroll"];
// Pointer travel, in pixels, below which a press on empty space is a click.
const CLICK_SLOP = 4;

export default class AreaSelect {
  constructor(settings = {}) {
    this.settings = { selectedClass: "ds-selected", selectorClass: "ds-selector", ...settings };
    this.area = this.settings.area;
    this.selected = [];
    this.anchor = null;
    this.listeners = new Map(LISTENED.map((n) => [n, []]));
    this.band = null;
    this.pending = null;
    this.cancelled = false;
    this.Interaction = { _reset: () => this.reset() };
    this.Area = { reset: () => {} };
    this.onDown = (e) => this.down(e);
    this.onMove = (e) => this.move(e);
    this.onUp = (e) => this.up(e);
    this.onDragStart = () => {
      this.pending = null;
    };
    this.area?.addEventListener("pointerdown", this.onDown);
    this.area?.addEventListener("dragstart", this.onDragStart);
  }

  subscribe(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }

  emit(name, detail) {
    for (const fn of this.listeners.get(name) || []) fn(detail);
  }

  setSettings(s) {
    Object.assign(this.settings, s);
  }

  getSelectables() {
    return Array.from(this.settings.selectables || []);
  }

  getSelection() {
    // Items the component redrew away are no longer selected.
    this.selected = this.selected.filter((el) => el.isConnected);
    return [...this.selected];
  }

  addSelection(items) {
    for (const el of [].concat(items || [])) {
      if (!this.selected.includes(el)) this.selected.push(el);
      el.classList.add(this.settings.selectedClass);
    }
  }

  clearSelection() {
    for (const el of this.selected) el.classList.remove(this.settings.selectedClass);
    this.selected = [];
  }

  stop() {
    this.endBand();
    this.area?.removeEventListener("pointerdown", this.onDown);
    this.area?.removeEventListener("dragstart", this.onDragStart);
    this.clearSelection();
  }

  // Ends the interaction that is starting: nothing is selected by it.
  reset() {
    this.cancelled = true;
  }

  set(items) {
    this.clearSelection();
    this.addSelection(items);
  }

  itemAt(target) {
    const items = this.getSelectables();
    for (let el = target; el && el !== this.area; el = el.parentElement) if (items.includes(el)) return el;
    return null;
  }

  down(e) {
    if (e.button !== 0) return;
    const item = this.itemAt(e.target);
    const additive = e.ctrlKey || e.metaKey;
    const dragging = Boolean(item && this.selected.includes(item) && !additive && !e.shiftKey);
    this.cancelled = false;
    this.emit("DS:start:pre", { items: this.getSelection(), event: e, isDragging: dragging });
    if (this.cancelled && !dragging) return;
    if (item) {
      if (dragging) {
        // A press on a selected item may start dragging them all; a click
        // without a drag keeps only that item.
        this.pending = item;
        this.listen(true);
        return;
      }
      if (e.shiftKey && this.anchor && this.anchor.isConnected) {
        const items = this.getSelectables();
        const [a, b] = [items.indexOf(this.anchor), items.indexOf(item)].sort((x, y) => x - y);
        const range = items.slice(a, b + 1);
        if (additive) this.addSelection(range);
        else this.set(range);
      } else if (additive) {
        if (this.selected.includes(item)) {
          item.classList.remove(this.settings.selectedClass);
          this.selected = this.selected.filter((el) => el !== item);
        } else this.addSelection(item);
        this.anchor = item;
      } else {
        this.set(item);
        this.anchor = item;
      }
      // Done at once, so that a drag that follows carries this selection.
      this.emit("DS:end", { items: this.getSelection(), event: e, isDragging: false });
      return;
    }
    this.band = { x: e.clientX, y: e.clientY, keep: additive || e.shiftKey ? this.getSelection() : [], el: null };
    if (!this.band.keep.length) this.clearSelection();
    this.listen(true);
  }

  move(e) {
    const band = this.band;
    if (!band) return;
    const w = Math.abs(e.clientX - band.x);
    const h = Math.abs(e.clientY - band.y);
    if (!band.el && w < CLICK_SLOP && h < CLICK_SLOP) return;
    e.preventDefault();
    if (!band.el) {
      band.el = document.createElement("div");
      band.el.className = this.settings.selectorClass;
      Object.assign(band.el.style, { position: "fixed", pointerEvents: "none", zIndex: "2147483000" });
      document.body.appendChild(band.el);
      document.body.style.userSelect = "none";
    }
    const rect = { left: Math.min(e.clientX, band.x), top: Math.min(e.clientY, band.y), right: Math.max(e.clientX, band.x), bottom: Math.max(e.clientY, band.y) };
    Object.assign(band.el.style, { left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.right - rect.left}px`, height: `${rect.bottom - rect.top}px` });
    const touched = this.getSelectables().filter((el) => overlaps(el.getBoundingClientRect(), rect));
    this.set([...new Set([...band.keep, ...touched])]);
  }

  up(e) {
    this.listen(false);
    if (this.pending) {
      const item = this.pending;
      this.pending = null;
      if (item.isConnected) {
        this.set(item);
        this.anchor = item;
        this.emit("DS:end", { items: this.getSelection(), event: e, isDragging: false });
      }
      return;
    }
    if (!this.band) return;
    this.endBand();
    this.emit("DS:end", { items: this.getSelection(), event: e, isDragging: false });
  }

  endBand() {
    if (this.band?.el) {
      this.band.el.remove();
      document.body.style.userSelect = "";
    }
    this.band = null;
  }

  listen(on) {
    const op = on ? "addEventListener" : "removeEventListener";
    document[op]("pointermove", this.onMove);
    document[op]("pointerup", this.onUp);
    document[op]("pointercancel", this.onUp);
  }
}

function overlaps(a, b) {
  return a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;
}
