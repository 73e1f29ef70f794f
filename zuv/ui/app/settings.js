// The settings view: the server address and the background sync interval,
// the update check and installation, the account's devices with "踢下线",
// and the conflicts that synchronisation left for the user. Each action is
// one command whose answer (or refusal, as the command words it) is shown
// in the view.
features.push(function installSettings(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const make = (tag) => app.make(tag);

  const ignore = () => undefined;

  // The address field is rewritten from every status the page applies,
  // unless the user has typed in it since (core: applyStatus). Saving or
  // opening the view shows the address in force again.
  function releaseServerField() {
    state.serverShown = el('settings-server').value;
  }

  async function openSettings() {
    app.showView('settings');
    fillSettingsFields();
    releaseServerField();
    await Promise.all([app.refreshStatus().catch(ignore), loadDevices(), loadConflicts()]);
    fillSettingsFields();
  }

  function fillSettingsFields() {
    if (!state.status || typeof state.status !== 'object') return;
    el('settings-poll').value = text(state.status.poll_interval_secs);
  }

  async function saveServerUrl() {
    const output = el('settings-output');
    const url = el('settings-server').value.trim();
    try {
      const status = await bridge.setServerUrl(url);
      releaseServerField();
      app.applyStatus(status);
      app.showOutput(output, '已保存。', false);
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    }
  }

  // The leading decimal integer of the field; NaN when there is none (a
  // number field that does not hold a valid number reads as empty).
  const readInterval = (value) => Number.parseInt(value, 10);

  async function savePollInterval() {
    const output = el('settings-output');
    const seconds = readInterval(el('settings-poll').value);
    if (!Number.isFinite(seconds) || seconds < 0) {
      app.showOutput(output, '请填一个不小于 0 的秒数（0 = 关闭自动同步）。', true);
      return;
    }
    try {
      const status = await bridge.setPollInterval(seconds);
      app.applyStatus(status);
      const now = status && typeof status === 'object' ? status.poll_interval_secs : undefined;
      el('settings-poll').value = text(now);
      app.showOutput(output, Number(now) === 0 ? '自动同步已关闭。' : '每 ' + text(now) + ' 秒检查一次。', false);
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    }
  }

  // A refused row action is shown at the end of its list; the rows stay as
  // they were drawn.
  function showRowError(list, error) {
    for (const old of list.querySelectorAll(':scope > li.error')) old.remove();
    const line = make('li');
    line.className = 'error';
    line.textContent = describeError(error);
    list.appendChild(line);
  }

  async function loadDevices() {
    try {
      const devices = await bridge.devices();
      state.devices = Array.isArray(devices) ? devices.filter((d) => d && typeof d === 'object') : [];
      renderDevices();
    } catch (error) {
      state.devices = [];
      renderDevices(describeError(error));
    }
  }

  async function revokeDevice(device, button) {
    button.disabled = true;
    try {
      await bridge.revokeDevice(device.device_id);
    } catch (error) {
      button.disabled = false;
      showRowError(el('device-list'), error);
      return;
    }
    await loadDevices();
  }

  function renderDevices(errorText) {
    const list = el('device-list');
    list.replaceChildren();
    const notice = (words) => {
      const row = make('li');
      row.className = 'muted';
      row.textContent = words;
      list.appendChild(row);
    };
    if (errorText !== undefined) {
      notice('拿不到设备列表：' + text(errorText));
      return;
    }
    if (state.devices.length === 0) {
      notice('还没有别的设备登录过。');
      return;
    }
    for (const device of state.devices) {
      const row = make('li');
      row.className = 'device';
      const name = make('span');
      name.textContent = text(device.device_name) + (device.current === true ? '（当前设备）' : '');
      const seen = make('span');
      seen.className = 'muted';
      seen.textContent = '上次活跃 ' + app.formatTime(device.last_seen_at);
      row.append(name, seen);
      if (device.current !== true && device.revoked !== true) {
        const revoke = make('button');
        revoke.type = 'button';
        revoke.className = 'danger small';
        revoke.textContent = '踢下线';
        revoke.addEventListener('click', () => revokeDevice(device, revoke));
        row.appendChild(revoke);
      }
      list.appendChild(row);
    }
  }

  async function loadConflicts() {
    try {
      const conflicts = await bridge.conflicts();
      state.conflicts = Array.isArray(conflicts) ? conflicts.filter((c) => c && typeof c === 'object') : [];
    } catch (_) {
      state.conflicts = [];
    }
    renderConflicts();
  }

  // After a resolution the status (and with it the sync chip) and the list's
  // marks are read again, together with the conflicts.
  async function resolveConflict(conflict, useLocal, buttons) {
    for (const b of buttons) b.disabled = true;
    try {
      await bridge.resolveConflict(conflict.uuid, useLocal);
    } catch (error) {
      for (const b of buttons) b.disabled = false;
      showRowError(el('conflict-list'), error);
      return;
    }
    await Promise.all([loadConflicts(), app.refreshStatus().catch(ignore), app.refreshEntries().catch(ignore)]);
  }

  function renderConflicts() {
    const list = el('conflict-list');
    list.replaceChildren();
    el('conflict-hint').hidden = state.conflicts.length > 0;
    for (const conflict of state.conflicts) {
      const row = make('li');
      row.className = 'conflict';
      const title = make('span');
      title.textContent = text(conflict.title) || text(conflict.uuid);
      const mine = make('button');
      mine.type = 'button';
      mine.className = 'ghost small';
      mine.textContent = '保留我的';
      const theirs = make('button');
      theirs.type = 'button';
      theirs.className = 'ghost small';
      theirs.textContent = '用服务器上的';
      mine.addEventListener('click', () => resolveConflict(conflict, true, [mine, theirs]));
      theirs.addEventListener('click', () => resolveConflict(conflict, false, [mine, theirs]));
      row.append(title, mine, theirs);
      list.appendChild(row);
    }
  }

  async function checkForUpdate() {
    if (state.busy) return;
    const output = el('update-output');
    state.busy = true;
    el('update-check').disabled = true;
    el('update-install').hidden = true;
    app.showOutput(output, '正在检查…', false);
    try {
      const update = await bridge.checkUpdate();
      state.update = update;
      const u = update && typeof update === 'object' ? update : {};
      if (u.available === true) {
        const notes = text(u.notes);
        const head = '有新版本 ' + text(u.version) + '（当前 ' + text(u.current_version) + '）。';
        app.showOutput(output, notes !== '' ? head + '\n' + notes : head, false);
        el('update-install').hidden = false;
      } else {
        app.showOutput(output, '已经是最新版本（' + text(u.current_version) + '）。', false);
      }
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    } finally {
      state.busy = false;
      el('update-check').disabled = false;
    }
  }

  async function installUpdate() {
    if (state.busy) return;
    const output = el('update-output');
    state.busy = true;
    el('update-install').disabled = true;
    // Announced before the command goes out: a successful installation ends
    // the program while the installer runs.
    app.showOutput(output, '正在下载更新，装完应用会自动重新打开…', false);
    try {
      await bridge.installUpdate();
      app.showOutput(output, '更新已安装。', false);
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    } finally {
      state.busy = false;
      el('update-install').disabled = false;
    }
  }

  Object.assign(app, {
    openSettings,
    fillSettingsFields,
    saveServerUrl,
    savePollInterval,
    loadDevices,
    renderDevices,
    loadConflicts,
    renderConflicts,
    checkForUpdate,
    installUpdate,
  });
});
