// The entry editor: one overlay that creates and changes entries. Values
// live in `state.editor.values` by field key across kinds, so switching the
// kind keeps what was typed; only the fields of the kind now selected are
// sent. Category and tags are not shown here: an edit sends the entry's own,
// so saving never wipes what an import or another device put there.
features.push(function installEditor(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const make = (tag) => app.make(tag);

  const text = (value) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

  // The select's value; before the kind table is loaded it has no options.
  function selectedKind() {
    const value = el('editor-kind').value;
    return value !== '' ? value : state.editor ? state.editor.kind : 'login';
  }

  function openEditor(detail) {
    const editing = Boolean(detail && typeof detail === 'object');
    let kind;
    if (editing) kind = text(detail.kind);
    else if (state.kindFilter) kind = state.kindFilter;
    else if (state.kinds.length > 0 && state.kinds[0]) kind = text(state.kinds[0].value);
    else kind = 'login';
    const values = Object.create(null);
    if (editing && Array.isArray(detail.fields)) {
      for (const field of detail.fields) {
        if (field && typeof field.key === 'string') values[field.key] = text(field.value);
      }
    }
    state.editor = {
      uuid: editing && typeof detail.uuid === 'string' ? detail.uuid : null,
      isNew: !editing,
      values,
      kind,
      category: editing && typeof detail.category === 'string' ? detail.category : null,
      tags: editing && Array.isArray(detail.tags) ? detail.tags.map(text) : [],
    };
    app.setText(el('editor-title'), editing ? '编辑条目' : '新建条目');
    el('editor-kind').value = kind;
    el('editor-name').value = editing ? text(detail.title) : '';
    el('editor-notes').value = editing ? text(detail.notes) : '';
    el('paste-text').value = '';
    app.showOutput(el('paste-output'), '', false);
    app.showOutput(el('editor-output'), '', false);
    renderEditorFields();
    el('editor').hidden = false;
    // Every opening starts at the top, wherever the last one was scrolled.
    // The title field is in view there; focusing it must not scroll: the
    // engine brings a focused field's caret into view only when it next
    // draws, and by then an error may already have been brought into view
    // at the foot (a refused save answered before the editor was drawn),
    // which the caret's scroll would push out of sight again.
    el('editor').scrollTop = 0;
    el('editor').querySelector('.editor-body').scrollTop = 0;
    el('editor-name').focus({ preventScroll: true });
  }

  // An error line at the foot of a scrolled editor would go unseen.
  function showEditorError(message) {
    const output = el('editor-output');
    app.showOutput(output, message, true);
    output.scrollIntoView({ block: 'nearest' });
  }

  function closeEditor() {
    state.editor = null;
    el('editor').hidden = true;
    el('editor-fields').replaceChildren();
    el('editor-name').value = '';
    el('editor-notes').value = '';
    el('paste-text').value = '';
    app.showOutput(el('paste-output'), '', false);
    app.showOutput(el('editor-output'), '', false);
  }

  function control(def, values) {
    const key = def.key;
    const current = text(values[key]);
    const label = make('label');
    const caption = make('span');
    caption.textContent = text(def.label);
    if (def.ty === 'bool') {
      label.className = 'checkbox-field';
      const box = make('input');
      box.type = 'checkbox';
      box.id = 'field-' + key;
      box.checked = current === 'true';
      box.addEventListener('change', () => {
        values[key] = box.checked ? 'true' : 'false';
      });
      label.append(box, caption);
      return label;
    }
    let input;
    if (def.ty === 'multiline') {
      input = make('textarea');
      input.rows = 3;
    } else {
      input = make('input');
      input.type = def.ty === 'secret' ? 'password' : 'text';
      input.autocomplete = 'off';
    }
    input.id = 'field-' + key;
    input.spellcheck = false;
    input.value = current;
    input.addEventListener('input', () => {
      values[key] = input.value;
    });
    label.appendChild(caption);
    if (def.ty === 'secret') {
      const row = make('div');
      row.className = 'secret-row';
      const toggle = make('button');
      toggle.type = 'button';
      toggle.className = 'ghost small';
      toggle.textContent = '显示';
      toggle.addEventListener('click', () => {
        const hidden = input.type === 'password';
        input.type = hidden ? 'text' : 'password';
        toggle.textContent = hidden ? '隐藏' : '显示';
      });
      row.append(input, toggle);
      label.appendChild(row);
    } else {
      label.appendChild(input);
    }
    return label;
  }

  function renderEditorFields() {
    const box = el('editor-fields');
    box.replaceChildren();
    if (!state.editor) return;
    for (const def of app.fieldsOf(selectedKind())) box.appendChild(control(def, state.editor.values));
  }

  // Every field of the kind now selected that holds a value, or that held
  // one and was emptied (sent as empty text, which removes it); a field
  // never filled in is not sent.
  function collectFields() {
    const fields = {};
    if (!state.editor) return fields;
    const values = state.editor.values;
    for (const def of app.fieldsOf(selectedKind())) {
      if (typeof values[def.key] === 'string') fields[def.key] = values[def.key];
    }
    return fields;
  }

  async function saveEditor() {
    const editor = state.editor;
    if (!editor || state.busy) return;
    state.busy = true;
    el('editor-save').disabled = true;
    app.showOutput(el('editor-output'), '', false);
    try {
      let saved;
      try {
        saved = await bridge.saveEntry({
          uuid: editor.uuid,
          kind: selectedKind(),
          title: el('editor-name').value,
          category: editor.category,
          tags: editor.tags.slice(),
          notes: el('editor-notes').value,
          fields: collectFields(),
        });
      } catch (error) {
        if (state.editor === editor) showEditorError(describeError(error));
        return;
      }
      const uuid = saved && typeof saved.uuid === 'string' && saved.uuid !== '' ? saved.uuid : editor.uuid;
      // The change is queued now: the sync chip counts it, wherever the
      // page is.
      const counted = app.refreshStatus().catch(() => undefined);
      // The editor was closed while the save ran (cancelled, or the vault
      // locked): the entry is saved, but nothing is opened for it.
      const stillOpen = state.editor === editor;
      if (stillOpen) closeEditor();
      if (el('view-main').hidden) {
        app.markListStale();
        await counted;
        return;
      }
      await Promise.all([app.refreshEntries().catch(() => undefined), counted]);
      if (!stillOpen || uuid === null || el('view-main').hidden) return;
      await app.selectEntry(uuid);
    } finally {
      state.busy = false;
      el('editor-save').disabled = false;
    }
  }

  Object.assign(app, { openEditor, closeEditor, renderEditorFields, collectFields, saveEditor, selectedKind });
});
