// The bulk import: `parse_import` turns a pasted table or several snippets
// into previews, the user checks one title per row, and "全部导入" saves
// them one after another, each as a new entry. A row that was saved is not
// sent again when the user retries after a partial failure. Closing the
// overlay forgets everything, the pasted text included (it may hold
// passwords).
features.push(function installImport(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const make = (tag) => app.make(tag);

  const blank = (value) => text(value).trim() === '';

  // Each opening and closing starts a new session; an answer that arrives
  // for an older one is dropped.
  let session = 0;

  function empty() {
    state.import = null;
    el('import-text').value = '';
    el('import-list').replaceChildren();
    app.setText(el('import-summary'), '');
    app.showOutput(el('import-output'), '', false);
  }

  function openImport() {
    session += 1;
    empty();
    el('import-run').disabled = true;
    el('import').hidden = false;
    el('import-text').focus();
  }

  function closeImport() {
    session += 1;
    el('import').hidden = true;
    empty();
  }

  const waiting = () => (Array.isArray(state.import) ? state.import.filter((row) => !row.saved) : []);

  function refreshImportButton() {
    const rows = waiting();
    el('import-run').disabled = state.busy || rows.length === 0 || rows.some((row) => blank(row.title));
  }

  async function parseImport() {
    if (state.busy) return;
    const pasted = el('import-text').value;
    if (pasted.trim() === '') {
      app.showOutput(el('import-output'), '先把要导入的内容粘到上面的框里。', true);
      return;
    }
    const mine = session;
    state.busy = true;
    el('import-parse').disabled = true;
    app.showOutput(el('import-output'), '正在识别…', false);
    try {
      let previews;
      try {
        previews = await bridge.parseImport(el('import-kind').value, pasted);
      } catch (error) {
        if (mine !== session) return;
        state.import = null;
        el('import-list').replaceChildren();
        app.setText(el('import-summary'), '');
        el('import-run').disabled = true;
        app.showOutput(el('import-output'), describeError(error), true);
        return;
      }
      if (mine !== session) return;
      state.import = (Array.isArray(previews) ? previews : []).map((preview) => {
        const p = preview && typeof preview === 'object' ? preview : {};
        return { preview: p, title: text(p.title), saved: false };
      });
      renderImport();
      app.showOutput(el('import-output'), '', false);
    } finally {
      state.busy = false;
      el('import-parse').disabled = false;
      refreshImportButton();
    }
  }

  function describeRow(preview) {
    const pieces = [app.kindLabel(preview.kind)];
    if (preview.switched_from !== undefined && preview.switched_from !== null) {
      pieces[0] += '（内容看起来是这种，已经按它认了）';
    }
    const labels = (Array.isArray(preview.placed) ? preview.placed : []).map((p) => text(p && p.label));
    pieces.push(labels.length > 0 ? '识别到 ' + labels.join('、') : '什么也没认出来');
    const unplaced = Array.isArray(preview.unplaced) ? preview.unplaced.length : 0;
    if (unplaced > 0) pieces.push('有 ' + unplaced + ' 行没敢放进去（已放进备注）');
    return pieces.join('；');
  }

  function renderImport() {
    const list = el('import-list');
    list.replaceChildren();
    const rows = Array.isArray(state.import) ? state.import : [];
    for (const row of rows) {
      const item = make('li');
      const input = make('input');
      input.type = 'text';
      input.className = 'import-title';
      input.value = row.title;
      input.placeholder = row.preview.needs_title === true ? '这一条要你起个标题' : '标题';
      // A saved row is done: its title is no longer used.
      input.disabled = row.saved;
      item.classList.toggle('need-title', !row.saved && blank(row.title));
      input.addEventListener('input', () => {
        row.title = input.value;
        item.classList.toggle('need-title', blank(row.title));
        refreshImportButton();
      });
      const meta = make('div');
      meta.className = 'import-meta';
      meta.textContent = describeRow(row.preview);
      item.append(input, meta);
      list.appendChild(item);
    }
    app.setText(
      el('import-summary'),
      rows.length === 0
        ? '什么都没识别出来。检查一下内容的格式，或者换一种起始类型。'
        : '识别到 ' + rows.length + ' 条。核对一下标题，然后点「全部导入」。'
    );
    refreshImportButton();
  }

  function entryOf(row) {
    const p = row.preview;
    return {
      uuid: null,
      kind: typeof p.kind === 'string' ? p.kind : el('import-kind').value,
      title: row.title.trim(),
      category: typeof p.category === 'string' ? p.category : null,
      tags: Array.isArray(p.tags) ? p.tags : [],
      notes: typeof p.notes === 'string' ? p.notes : '',
      fields: p.fields && typeof p.fields === 'object' && !Array.isArray(p.fields) ? p.fields : {},
    };
  }

  async function runImport() {
    const rows = waiting();
    if (state.busy || rows.length === 0) return;
    const mine = session;
    state.busy = true;
    refreshImportButton();
    el('import-cancel').disabled = true;
    app.showOutput(el('import-output'), '正在导入…', false);
    let saved = 0;
    const failures = [];
    try {
      // One at a time: the next save goes out once the previous one has
      // answered, with the row's title as it stands then.
      for (const row of rows) {
        if (mine !== session) break;
        try {
          await bridge.saveEntry(entryOf(row));
          row.saved = true;
          saved += 1;
        } catch (error) {
          failures.push(row.title.trim() + '：' + describeError(error));
        }
      }
      await Promise.all([app.refreshEntries(), app.refreshStatus()]).catch(() => undefined);
    } finally {
      state.busy = false;
      el('import-cancel').disabled = false;
    }
    // Closed meanwhile (the vault was locked): nothing more to show.
    if (mine !== session) return;
    if (failures.length === 0) {
      closeImport();
      return;
    }
    renderImport();
    app.setText(el('import-summary'), '导入完成：成功 ' + saved + ' 条，失败 ' + failures.length + ' 条。');
    app.showOutput(el('import-output'), failures.join('；'), true);
  }

  Object.assign(app, { openImport, closeImport, parseImport, renderImport, refreshImportButton, runImport });
});
