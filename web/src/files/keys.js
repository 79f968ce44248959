// The listing's keyboard model: which item has the focus, which are
// selected, and from where Shift extends. Pure: the listing keeps the
// state and draws it.
//
// state: { focus, anchor, selected: Set of indexes }; count items in rows of
// `columns` (1 for the list view).

export function initial() {
  return { focus: 0, anchor: 0, selected: new Set() };
}

function range(a, b) {
  const out = new Set();
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) out.add(i);
  return out;
}

// The item a key moves the focus to, or null for a key that does not move.
export function target(key, focus, count, columns = 1) {
  if (count === 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowDown":
      return Math.min(last, focus + columns);
    case "ArrowUp":
      return Math.max(0, focus - columns);
    case "ArrowRight":
      return columns > 1 ? Math.min(last, focus + 1) : null;
    case "ArrowLeft":
      return columns > 1 ? Math.max(0, focus - 1) : null;
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

// The state after a moving key; the same state for any other key. Shift
// extends the selection from the anchor; Ctrl moves the focus alone.
export function moved(state, key, { count, columns = 1, shift = false, ctrl = false }) {
  const to = target(key, Math.min(state.focus, Math.max(0, count - 1)), count, columns);
  if (to === null) return state;
  if (shift) return { focus: to, anchor: state.anchor, selected: range(state.anchor, to) };
  if (ctrl) return { ...state, focus: to };
  return { focus: to, anchor: to, selected: new Set([to]) };
}

// A click: alone it selects the item; Ctrl adds or removes it; Shift
// selects from the anchor.
export function clicked(state, index, { shift = false, ctrl = false } = {}) {
  if (shift) return { focus: index, anchor: state.anchor, selected: range(state.anchor, index) };
  if (ctrl) {
    const selected = new Set(state.selected);
    if (selected.has(index)) selected.delete(index);
    else selected.add(index);
    return { focus: index, anchor: index, selected };
  }
  return { focus: index, anchor: index, selected: new Set([index]) };
}

export function toggled(state) {
  return clicked(state, state.focus, { ctrl: true });
}

export function all(state, count) {
  return { ...state, selected: range(0, count - 1) };
}

export function none(state) {
  return { ...state, selected: new Set() };
}

// Whether a key press belongs to a text field (Ctrl+A, Backspace and "/"
// are then the field's).
export function inTextField(el) {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || el.isContentEditable) return true;
  if (tag !== "INPUT") return false;
  return !["button", "checkbox", "radio", "submit", "reset", "file", "range", "color"].includes((el.type || "").toLowerCase());
}
