// Saving a settings form that sends only what changed: the whole numbers
// whose text differs from what the server last answered (a text that is no
// whole number is refused under its field before anything is sent), then
// one request, its answer shown in the form again.

// The whole numbers of fields whose text in form differs from was(key),
// by key; null when one is not a whole number, its refusal then under the
// field (errors is the form's ref of refusals by field).
export function changedNumbers(t, form, fields, was, errors) {
  const out = {};
  for (const k of fields) {
    if (form[k] === was(k)) continue;
    if (!/^-?\d+$/.test(String(form[k]).trim())) {
      errors.value = { [k]: t("settings.protection.whole_number") };
      return null;
    }
    out[k] = Number(form[k]);
  }
  return out;
}

// Saves a form. state holds its refs { busy, errors, banner, saved };
// changes() gives the body to send (null when it refused a field, {} when
// nothing changed: then the form is saved as it stands), send(body) sends
// it, take(data) shows the answer and refused(answer) a refusal.
export async function saveChanges(state, changes, send, take, refused) {
  const { busy, errors, banner, saved } = state;
  if (busy.value) return;
  errors.value = {};
  banner.value = "";
  saved.value = false;
  const body = changes();
  if (!body) return;
  if (!Object.keys(body).length) {
    saved.value = true;
    return;
  }
  busy.value = true;
  try {
    const r = await send(body);
    if (r.ok) {
      take(r.data);
      saved.value = true;
      return;
    }
    refused(r);
  } finally {
    busy.value = false;
  }
}
