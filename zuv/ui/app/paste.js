// Paste recognition inside the entry editor: `parse_paste` recognises the
// pasted text and the result fills only what is still empty, so a value
// typed by the user or loaded from the stored entry is never overwritten.
// Recognised notes (which carry the lines that could not be placed) are
// added below notes already typed. Nothing is saved until the editor is.
features.push(function installPaste(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const output = () => el('paste-output');

  const labelsOf = (placed) => (Array.isArray(placed) ? placed : []).map((p) => text(p && p.label));

  async function fillFromPaste() {
    const editor = state.editor;
    if (!editor || state.busy) return;
    const pasted = el('paste-text').value;
    if (pasted.trim() === '') {
      app.showOutput(output(), '先把要识别的内容粘到上面的框里。', true);
      return;
    }
    const kind = app.selectedKind();
    state.busy = true;
    el('paste-fill').disabled = true;
    app.showOutput(output(), '正在识别…', false);
    try {
      let preview;
      try {
        preview = await bridge.parsePaste(kind, pasted);
      } catch (error) {
        if (state.editor === editor) app.showOutput(output(), describeError(error), true);
        return;
      }
      // The editor was closed (or opened anew) meanwhile: the reply is dropped.
      if (state.editor !== editor) return;
      applyPreview(editor, kind, preview && typeof preview === 'object' ? preview : {});
    } finally {
      state.busy = false;
      el('paste-fill').disabled = false;
    }
  }

  function applyPreview(editor, kind, preview) {
    if (typeof preview.kind === 'string' && preview.kind !== kind) el('editor-kind').value = preview.kind;
    const fields = preview.fields && typeof preview.fields === 'object' ? preview.fields : {};
    for (const [key, value] of Object.entries(fields)) {
      const current = editor.values[key];
      if (current === undefined || current === '') editor.values[key] = text(value);
    }
    const title = text(preview.title);
    if (title !== '' && el('editor-name').value.trim() === '') el('editor-name').value = title;
    const notes = text(preview.notes);
    const typed = el('editor-notes').value;
    if (notes !== '') {
      if (typed.trim() === '') el('editor-notes').value = notes;
      else if (!typed.includes(notes)) el('editor-notes').value = typed + (typed.endsWith('\n') ? '' : '\n') + notes;
    }
    app.renderEditorFields();
    renderPasteSummary(preview);
  }

  function renderPasteSummary(preview) {
    const p = preview && typeof preview === 'object' ? preview : {};
    const pieces = [];
    if (p.switched_from !== undefined && p.switched_from !== null) {
      pieces.push('内容看起来是「' + app.kindLabel(p.kind) + '」，已经按它填了');
    }
    const labels = labelsOf(p.placed);
    pieces.push(labels.length > 0 ? '识别到 ' + labels.join('、') : '什么也没认出来');
    const unplaced = Array.isArray(p.unplaced) ? p.unplaced.length : 0;
    if (unplaced > 0) pieces.push('有 ' + unplaced + ' 行没敢放进去（已放进备注）');
    if (p.needs_title === true) pieces.push('还要给这一条起个标题');
    app.showOutput(output(), pieces.join('；') + '。', false);
    if (p.needs_title === true) el('editor-name').focus();
  }

  Object.assign(app, { fillFromPaste, renderPasteSummary });
});
