// The vault list: the kind tree with its counts, the search, the entry list
// and the detail drawer with masked secrets and copying. Counts come from
// the unsearched list and never follow the search or the kind filter; the
// kind filter works on the page only. A secret value enters the drawer only
// when the user asks to see it, and the drawer is emptied (not only hidden)
// whenever it is left.
features.push(function installList(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const make = (tag) => app.make(tag);

  const MASK = '\u2022'.repeat(12);


  function kindOf(value) {
    for (const kind of state.kinds) if (kind && kind.value === value) return kind;
    return null;
  }

  function kindLabel(value) {
    const kind = kindOf(value);
    return kind && typeof kind.label === 'string' ? kind.label : text(value);
  }

  function fieldsOf(value) {
    const kind = kindOf(value);
    return kind && Array.isArray(kind.fields) ? kind.fields.filter((f) => f && typeof f.key === 'string') : [];
  }

  // The kinds into both selects; each keeps the kind it shows, and an
  // editor opened before the kinds were read (kind chosen, fields not yet
  // drawn) gets its kind and its fields now.
  function fillKindOptions() {
    for (const id of ['editor-kind', 'import-kind']) {
      const select = el(id);
      const editing = id === 'editor-kind' && state.editor;
      const shown = select.value || (editing ? state.editor.kind : '');
      select.replaceChildren();
      for (const kind of state.kinds) {
        if (!kind || typeof kind.value !== 'string') continue;
        const option = make('option');
        option.value = kind.value;
        option.textContent = text(kind.label);
        select.appendChild(option);
      }
      if (Array.from(select.options).some((option) => option.value === shown)) select.value = shown;
    }
    if (state.editor) app.renderEditorFields();
  }

  // The entries whose change the server refused, waiting for the user's
  // decision, as the last read of the whole list marks them.
  let conflicted = new Set();

  // Reads the whole list, and the searched one when a keyword is typed.
  // Rejects when a read fails; the tree and the list then stay as they were.
  async function refreshEntries() {
    const keyword = el('search').value.trim();
    const reads = [bridge.listEntries(null, null, null)];
    if (keyword !== '') reads.push(bridge.listEntries(keyword, null, null));
    const [all, searched] = await Promise.all(reads);
    const everything = Array.isArray(all) ? all.filter((row) => row && typeof row === 'object') : [];
    const counts = Object.create(null);
    for (const row of everything) counts[row.kind] = (counts[row.kind] || 0) + 1;
    state.counts = counts;
    state.total = everything.length;
    conflicted = new Set(everything.filter((row) => row.sync_state === 'conflict').map((row) => row.uuid));
    let rows = everything;
    if (keyword !== '') rows = Array.isArray(searched) ? searched.filter((row) => row && typeof row === 'object') : [];
    if (state.kindFilter) rows = rows.filter((row) => row.kind === state.kindFilter);
    state.entries = rows;
    shownQuery = keyword + '\u0000' + state.kindFilter;
    renderKindTree();
    renderEntryList();
    const tag = state.detail ? el('detail-body').querySelector('.detail-version') : null;
    if (tag) showVersion(tag, state.detail);
    return rows;
  }

  function chooseKind(value) {
    state.kindFilter = value;
    app.refreshEntries().catch(() => undefined);
  }

  function renderKindTree() {
    const list = el('kind-tree-list');
    list.replaceChildren();
    const rows = [{ value: '', label: '全部', count: state.total }];
    for (const kind of state.kinds) {
      if (!kind || typeof kind.value !== 'string') continue;
      rows.push({ value: kind.value, label: text(kind.label), count: state.counts[kind.value] || 0 });
    }
    for (const row of rows) {
      const item = make('li');
      item.className = row.value === state.kindFilter ? 'tree-item active' : 'tree-item';
      item.setAttribute('data-kind', row.value);
      const label = make('span');
      label.className = 'tree-label';
      label.textContent = row.label;
      const count = make('span');
      count.className = 'tree-count';
      count.textContent = String(row.count);
      item.append(label, count);
      item.addEventListener('click', () => chooseKind(row.value));
      list.appendChild(item);
    }
    const title = state.kindFilter
      ? kindLabel(state.kindFilter) + '（' + (state.counts[state.kindFilter] || 0) + '）'
      : '全部条目（' + state.total + '）';
    app.setText(el('list-title'), title);
  }

  // The entry list draws the rows in view and a margin of rows above and
  // below them, never every entry. Every row is one height, the
  // stylesheet's --entry-row-height (the wide and the narrow layout alike),
  // so entry i lies at i times that height; the list's two spacers (its
  // ::before and ::after) stand for the rows not drawn, and the list scrolls
  // as if every row were there. Rows are drawn again as the list scrolls or
  // changes size. A row whose entry stays in the window and whose summary
  // did not change is left as it is; a row that left the window is kept for
  // the next new row, whose texts it then takes. At most one window of
  // rows is kept for that.
  const MARGIN_ROWS = 8;
  let shownQuery = null; // the search text and kind filter of state.entries
  let drawnQuery = null; // the same, for what the list shows
  let drawnEntries = null;
  let drawnFirst = -1;
  let drawnEnd = -1;
  let drawn = new Map(); // key (the identifier) -> { item, look, index }
  let spare = [];
  let rowHeight = 0;
  let viewHeight = 0;
  // The entry at the top of the view when the list was last drawn, and how
  // far the view had scrolled into it.
  let anchor = null;
  const boundLists = new WeakSet();

  function rowLook(entry) {
    return [text(entry.title), text(entry.kind_label), text(entry.sync_state), text(entry.updated_at)].join('\u0000');
  }

  function newRow() {
    const item = make('li');
    item.className = 'entry';
    const title = make('div');
    title.className = 'entry-title';
    const meta = make('div');
    meta.className = 'entry-meta';
    const time = make('div');
    time.className = 'entry-time';
    const open = make('button');
    open.type = 'button';
    open.className = 'ghost small entry-open';
    open.textContent = '详情';
    item.append(title, meta, time, open);
    return item;
  }

  function fillRow(item, entry, uuid) {
    item.setAttribute('data-uuid', uuid);
    const [title, meta, time] = item.children;
    title.textContent = text(entry.title) || '(无标题)';
    const marks = [text(entry.kind_label)];
    if (entry.sync_state === 'dirty') marks.push('待同步');
    else if (entry.sync_state === 'conflict') marks.push('冲突');
    meta.textContent = marks.join(' · ');
    time.textContent = app.formatTime(entry.updated_at);
  }

  // One handler for every row: a click on a row or on its "详情" button
  // opens that entry once; the button's click goes no further.
  function onListClick(event) {
    const list = event.currentTarget;
    const target = event.target instanceof Element ? event.target : null;
    const item = target ? target.closest('li.entry') : null;
    if (!item || item.parentNode !== list) return;
    if (target.closest('.entry-open')) event.stopPropagation();
    app.selectEntry(item.getAttribute('data-uuid'));
  }

  function readRowHeight(list) {
    const height = parseFloat(app.win.getComputedStyle(list).getPropertyValue('--entry-row-height'));
    rowHeight = height > 0 ? height : 60;
  }

  // The room the list's scroll bar takes (none where bars lie over the
  // page), kept by the column heads too.
  function keepBarRoom(list) {
    const bar = Math.max(0, list.offsetWidth - list.clientWidth);
    const head = list.parentNode && list.parentNode.querySelector('.list-head');
    if (head) head.style.setProperty('--list-bar', bar + 'px');
  }

  function bindList(list) {
    if (boundLists.has(list)) return;
    boundLists.add(list);
    list.addEventListener('click', onListClick);
    list.addEventListener('scroll', () => drawWindow(list), { passive: true });
    if (typeof app.win.ResizeObserver === 'function') {
      new app.win.ResizeObserver((records) => {
        viewHeight = records[records.length - 1].contentRect.height;
        readRowHeight(list);
        keepBarRoom(list);
        drawWindow(list, true);
      }).observe(list);
    }
  }

  function renderEntryList() {
    const list = el('entry-list');
    bindList(list);
    readRowHeight(list);
    const empty = el('list-empty');
    if (state.entries.length === 0) {
      app.setText(empty, state.kindFilter ? '这个类型下还没有条目。' : '还没有条目。点「新建」开始。');
      empty.hidden = false;
    } else {
      empty.hidden = true;
    }
    // A new search text or kind starts at the top. Otherwise the view stays
    // where it is, unless the entry at its top moved: then it follows that
    // entry, so that rows coming or going above do not shift what is shown.
    // A view at the very top stays there, so that an entry that comes in
    // first (one just saved, or pulled from another device) is seen.
    let top = null;
    if (drawnQuery !== null && shownQuery !== drawnQuery) top = 0;
    else if (anchor !== null && drawnEntries !== state.entries && (anchor.index > 0 || anchor.offset > 0)) {
      const entries = state.entries;
      let index = anchor.index < entries.length && text(entries[anchor.index].uuid) === anchor.uuid ? anchor.index : -1;
      if (index < 0) index = entries.findIndex((entry) => text(entry.uuid) === anchor.uuid);
      if (index >= 0 && index !== anchor.index) top = index * rowHeight + anchor.offset;
    }
    drawnQuery = shownQuery;
    if (top === null) {
      drawWindow(list, true);
      return;
    }
    // The spacers first, so that the list is tall enough for the position.
    drawWindow(list, true, top);
    list.scrollTop = top;
    drawWindow(list);
  }

  // Draws the rows of the window around the view: at the list's scroll
  // position, or at `at` when given. Does nothing when the window and the
  // entries are those already drawn, unless `force`.
  function drawWindow(list, force, at) {
    const entries = state.entries;
    const count = entries.length;
    const height = rowHeight > 0 ? rowHeight : 60;
    const top = at === undefined ? list.scrollTop : at;
    const view = viewHeight > 0 ? viewHeight : app.win.innerHeight;
    const first = Math.max(0, Math.min(count, Math.floor(top / height) - MARGIN_ROWS));
    const end = Math.max(first, Math.min(count, Math.ceil((top + view) / height) + MARGIN_ROWS));
    const topIndex = Math.min(count - 1, Math.floor(top / height));
    anchor = topIndex >= 0 ? { uuid: text(entries[topIndex].uuid), index: topIndex, offset: top - topIndex * height } : null;
    if (!force && entries === drawnEntries && first === drawnFirst && end === drawnEnd) return;
    drawnEntries = entries;
    drawnFirst = first;
    drawnEnd = end;

    // The rows that stay, by key; a second row of one identifier gets its own key.
    const keys = [];
    const next = new Map();
    for (let i = first; i < end; i += 1) {
      const uuid = text(entries[i].uuid);
      let key = uuid;
      while (next.has(key)) key += '\u0001';
      next.set(key, null);
      keys.push(key);
    }
    for (const [key, row] of drawn) {
      if (next.has(key)) {
        next.set(key, row);
      } else {
        row.item.remove();
        spare.push(row.item);
      }
    }
    if (spare.length > end - first) spare.length = end - first;

    const items = [];
    for (let i = first; i < end; i += 1) {
      const entry = entries[i];
      const key = keys[i - first];
      const uuid = text(entry.uuid);
      const look = rowLook(entry);
      let row = next.get(key);
      if (!row) {
        row = { item: spare.pop() || newRow(), look: null, index: -1 };
        next.set(key, row);
      }
      if (row.look !== look) {
        fillRow(row.item, entry, uuid);
        row.look = look;
      }
      const className = uuid === state.selected ? 'entry active' : 'entry';
      if (row.item.className !== className) row.item.className = className;
      if (row.index !== i) {
        row.item.setAttribute('aria-posinset', String(i + 1));
        row.index = i;
      }
      const size = String(count);
      if (row.item.getAttribute('aria-setsize') !== size) row.item.setAttribute('aria-setsize', size);
      items.push(row.item);
    }
    drawn = next;

    list.style.setProperty('--rows-before', first * height + 'px');
    list.style.setProperty('--rows-after', (count - end) * height + 'px');
    // The rows in order: those already in place stay, each run of others
    // goes in with one insertion.
    let place = list.firstElementChild;
    let run = null;
    for (const item of items) {
      if (item === place) {
        if (run) list.insertBefore(run, place);
        run = null;
        place = place.nextElementSibling;
        continue;
      }
      if (!run) run = app.doc.createDocumentFragment();
      run.appendChild(item);
    }
    if (run) list.insertBefore(run, place);
    while (place) {
      const after = place.nextElementSibling;
      place.remove();
      place = after;
    }
  }

  // Marks the row of the selected entry active and no other, without
  // redrawing the list.
  function markSelectedRow() {
    const list = el('entry-list');
    for (const item of list.querySelectorAll('li.entry.active')) {
      if (item.getAttribute('data-uuid') !== state.selected) item.className = 'entry';
    }
    const row = state.selected === null ? null : drawn.get(state.selected);
    if (row && row.item.parentNode === list && row.item.className !== 'entry active') row.item.className = 'entry active';
  }

  // Each opening of the drawer gets a ticket; a reply for an older ticket
  // (the drawer was closed, another entry opened, the vault locked) is
  // dropped, so no plaintext lands in a drawer that was left.
  let ticket = 0;

  function clearDetail() {
    ticket += 1;
    state.selected = null;
    state.detail = null;
    const body = el('detail-body');
    body.hidden = true;
    body.replaceChildren();
    el('detail-empty').hidden = false;
    markSelectedRow();
  }

  async function selectEntry(uuid) {
    clearDetail();
    const mine = ticket;
    state.selected = uuid;
    markSelectedRow();
    app.showView('detail');
    try {
      const detail = await bridge.getEntry(uuid);
      if (mine !== ticket) return;
      state.detail = detail;
      renderDetail(detail);
    } catch (error) {
      if (mine !== ticket) return;
      showDetailError(describeError(error));
    }
  }

  // A save that ended while the main view was out of sight left the list
  // as it was; the list is read again when the main view shows.
  let listStale = false;

  function markListStale() {
    listStale = true;
  }

  function onMainShown() {
    if (!listStale) return;
    listStale = false;
    app.refreshEntries().catch(() => undefined);
  }

  // Reads the entry the drawer shows (or is still opening, or could not
  // open) again. The drawer is redrawn only when the reply differs from what
  // it shows, so that nothing moves when nothing changed; a redraw keeps the
  // scroll and every shown secret whose value stayed the same. A reply for a
  // drawer that was left since is dropped.
  async function refreshDetail() {
    const uuid = state.selected;
    if (uuid === null) return;
    const mine = ticket;
    let detail;
    try {
      detail = await bridge.getEntry(uuid);
    } catch (error) {
      if (mine !== ticket) return;
      state.detail = null;
      showDetailError(describeError(error));
      return;
    }
    if (mine !== ticket || JSON.stringify(detail) === JSON.stringify(state.detail)) return;
    const before = state.detail;
    const pane = el('detail-body').parentNode;
    const scrolled = pane.scrollTop;
    const shown = shownSecrets();
    state.detail = detail;
    renderDetail(detail);
    for (const row of el('detail-body').querySelectorAll('.detail-field-row[data-key]')) {
      const key = row.getAttribute('data-key');
      if (shown.has(key) && fieldValue(before, key) === fieldValue(detail, key)) {
        row.querySelector('.detail-icon-button').click();
      }
    }
    pane.scrollTop = scrolled;
  }

  function fieldValue(detail, key) {
    const fields = detail && Array.isArray(detail.fields) ? detail.fields : [];
    const field = fields.find((f) => f && f.key === key);
    return field ? text(field.value) : null;
  }

  // The keys of the secret fields shown in the drawer now.
  function shownSecrets() {
    const keys = new Set();
    for (const row of el('detail-body').querySelectorAll('.detail-field-row[data-key]')) {
      if (row.querySelector('.detail-field-value[data-revealed="1"]')) keys.add(row.getAttribute('data-key'));
    }
    return keys;
  }

  function backToList() {
    clearDetail();
    app.showView('main');
    return app.refreshEntries().then(
      () => undefined,
      () => undefined
    );
  }

  function showDetailError(message) {
    el('detail-empty').hidden = true;
    const body = el('detail-body');
    body.replaceChildren();
    const line = make('p');
    line.className = 'error';
    line.textContent = text(message);
    body.appendChild(line);
    body.hidden = false;
  }

  function detailIconButton(glyph, label, handler) {
    const button = make('button');
    button.type = 'button';
    button.className = 'ghost small detail-icon-button';
    button.title = label;
    button.setAttribute('aria-label', label);
    const icon = make('span');
    icon.className = 'detail-button-icon ' + glyph;
    icon.setAttribute('aria-hidden', 'true');
    const caption = make('span');
    caption.className = 'sr-only';
    caption.textContent = label;
    button.append(icon, caption);
    button.addEventListener('click', handler);
    return button;
  }

  function section(heading) {
    const block = make('section');
    block.className = 'detail-section';
    const title = make('h3');
    title.textContent = heading;
    block.appendChild(title);
    return block;
  }

  function fieldRow(field) {
    const value = text(field.value);
    const secret = field.secret === true;
    const row = make('div');
    row.className = 'detail-field-row';
    row.setAttribute('data-key', text(field.key));
    const box = make('div');
    box.className = 'field';
    const label = make('span');
    label.textContent = text(field.label);
    const shown = make('span');
    shown.className = secret ? 'detail-field-value detail-secret' : 'detail-field-value';
    // A multi-line field, or any value that holds a line break, shows whole.
    if (field.ty === 'multiline' || value.includes('\n')) shown.classList.add('detail-multiline');
    shown.textContent = secret ? MASK : value;
    box.append(label, shown);
    const actions = make('div');
    actions.className = 'detail-field-actions';
    if (secret) {
      const reveal = detailIconButton('eye-icon', '显示', () => {
        const icon = reveal.querySelector('.detail-button-icon');
        if (shown.getAttribute('data-revealed') === '1') {
          shown.textContent = MASK;
          shown.removeAttribute('data-revealed');
          icon.classList.replace('eye-off-icon', 'eye-icon');
          app.setDetailButtonLabel(reveal, '显示');
        } else {
          shown.textContent = value;
          shown.setAttribute('data-revealed', '1');
          icon.classList.replace('eye-icon', 'eye-off-icon');
          app.setDetailButtonLabel(reveal, '隐藏');
        }
      });
      actions.appendChild(reveal);
    }
    const copy = detailIconButton('copy-icon', '复制', () => app.copyToClipboard(value, copy));
    actions.appendChild(copy);
    row.append(box, actions);
    return row;
  }

  function renderDetail(detail) {
    const d = detail && typeof detail === 'object' ? detail : {};
    const body = el('detail-body');
    body.replaceChildren();
    const kind = text(d.kind);

    const head = make('div');
    head.className = 'detail-head';
    const logo = make('span');
    logo.className = 'detail-logo detail-kind-' + (kind.replace(/[^A-Za-z0-9_-]/g, '') || 'other');
    logo.setAttribute('aria-hidden', 'true');
    const heading = make('div');
    heading.className = 'detail-heading';
    const title = make('h2');
    title.textContent = text(d.title) || '(无标题)';
    const line = make('p');
    const category = text(d.category);
    line.textContent = kindLabel(kind) + (category !== '' ? ' · ' + category : '');
    heading.append(title, line);
    head.append(logo, heading);
    body.appendChild(head);

    const actions = make('div');
    actions.className = 'detail-actions';
    const edit = make('button');
    edit.type = 'button';
    edit.className = 'primary detail-action';
    const pencil = make('span');
    pencil.className = 'pencil-icon';
    pencil.setAttribute('aria-hidden', 'true');
    edit.append(pencil, '编辑');
    edit.addEventListener('click', () => app.openEditor(detail));
    const remove = make('button');
    remove.type = 'button';
    remove.className = 'danger detail-action';
    remove.textContent = '删除';
    remove.addEventListener('click', () => app.removeEntry(d.uuid));
    actions.append(edit, remove);
    body.appendChild(actions);

    const fields = (Array.isArray(d.fields) ? d.fields : []).filter(
      (f) => f && typeof f === 'object' && text(f.value) !== ''
    );
    if (fields.length > 0) {
      const block = section('条目信息');
      for (const field of fields) block.appendChild(fieldRow(field));
      body.appendChild(block);
    }

    const notes = text(d.notes);
    if (notes !== '') {
      const block = section('备注');
      const pre = make('pre');
      pre.className = 'detail-note';
      pre.textContent = notes;
      block.appendChild(pre);
      body.appendChild(block);
    }

    const tags = Array.isArray(d.tags) ? d.tags.map(text) : [];
    if (tags.length > 0) {
      const block = section('标签');
      const chips = make('div');
      chips.className = 'detail-tags';
      for (const tag of tags) {
        const chip = make('span');
        chip.className = 'detail-tag';
        chip.textContent = tag;
        chips.appendChild(chip);
      }
      block.appendChild(chips);
      body.appendChild(block);
    }

    const footer = make('div');
    footer.className = 'detail-footer';
    const updated = make('span');
    updated.textContent = '更新于 ' + app.formatTime(d.updated_at);
    const version = make('span');
    showVersion(version, d);
    footer.append(updated, version);
    body.appendChild(footer);

    el('detail-empty').hidden = true;
    body.hidden = false;
  }

  // The drawer's version tag: a conflict that waits for the user's decision
  // (the drawer shows the side that stands meanwhile), else the version, or
  // the wait for the first synchronisation. Only what differs is written.
  function showVersion(tag, detail) {
    const number = Number(detail.version) || 0;
    let look = number !== 0 ? ['synced', '版本 ' + number, null] : ['pending', '等待首次同步', null];
    if (conflicted.has(detail.uuid)) {
      look = ['conflict', '冲突待处理', '有改动撞在一起了，去「设置 → 冲突」里选一个版本'];
    }
    const [tone, label, hint] = look;
    if (tag.className !== 'detail-version ' + tone) tag.className = 'detail-version ' + tone;
    if (tag.textContent !== label) tag.textContent = label;
    if (hint === null) tag.removeAttribute('title');
    else if (tag.title !== hint) tag.title = hint;
  }

  // No confirmation step. A failure replaces the drawer's content, as long
  // as the drawer still shows this entry.
  async function removeEntry(uuid) {
    const mine = ticket;
    try {
      await bridge.deleteEntry(uuid);
    } catch (error) {
      if (mine === ticket) showDetailError(describeError(error));
      return;
    }
    if (mine === ticket) {
      clearDetail();
      app.showView('main');
    }
    await Promise.all([app.refreshEntries(), app.refreshStatus()]).then(
      () => undefined,
      () => undefined
    );
  }

  Object.assign(app, {
    kindLabel,
    fieldsOf,
    fillKindOptions,
    refreshEntries,
    renderKindTree,
    renderEntryList,
    clearDetail,
    selectEntry,
    backToList,
    markListStale,
    onMainShown,
    refreshDetail,
    showDetailError,
    detailIconButton,
    renderDetail,
    removeEntry,
  });
});
