// The dialogs around the master password and the recovery code once an
// account exists: the three-step recovery overlay (open the vault with the
// recovery code, set a new master password, copy the new code), the
// master-password dialog, the new-recovery overlay through which every new
// code is handed over, and the regeneration of the code.
//
// A code that is not text beginning with "ZU-" is never shown: an error that
// says what has happened and what to do next takes its place. Every shown
// code must be confirmed as copied before the user goes on. Codes and
// passwords are emptied from the page when their dialog is finished or left.
features.push(function installRecovery(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);

  const isCode = (code) => typeof code === 'string' && code.startsWith('ZU-');

  function received(value) {
    try {
      const written = JSON.stringify(value === undefined ? null : value);
      if (written !== undefined) return written;
    } catch (_) {
      // not writable as JSON
    }
    return String(value);
  }

  function emptyRecoverSecrets() {
    for (const id of ['recover-code', 'recover-new', 'recover-new2']) el(id).value = '';
    el('recover-new-code').textContent = '';
    el('recover-new-ack').checked = false;
    el('recover-done').disabled = true;
  }

  function showRecoverStep(step) {
    el('recover-step-code').hidden = step !== 1;
    el('recover-step-password').hidden = step !== 2;
    el('recover-step-code-new').hidden = step !== 3;
  }

  function openRecover() {
    state.recover = { loginName: '' };
    el('recover-name').value = el('login-name').value.trim();
    emptyRecoverSecrets();
    showRecoverStep(1);
    app.showOutput(el('recover-output'), '', false);
    app.showView('recover');
    el('recover-name').focus();
  }

  // While a step's command runs, "返回登录" waits for it: leaving in the
  // middle of setting the new password would lose the new recovery code.
  let recoverRunning = false;

  function setRecoverRunning(running) {
    recoverRunning = running;
    el('recover-cancel').disabled = running;
  }

  // Once step 1 has opened the vault on the recovery code, leaving before
  // the end locks it again: the log-in screen must not stand in front of an
  // open vault.
  async function closeRecover() {
    if (recoverRunning) return;
    const opened = Boolean(state.recover && state.recover.loginName !== '');
    app.showLogin();
    emptyRecoverSecrets();
    state.recover = null;
    if (!opened) return;
    try {
      app.applyStatus(await bridge.lock());
    } catch (_) {
      // the program keeps its state; nothing to show on the log-in screen
    }
  }

  async function submitRecoverCode() {
    if (state.busy) return;
    const output = el('recover-output');
    const name = el('recover-name').value.trim();
    const code = el('recover-code').value.trim();
    if (name === '' || code === '') {
      app.showOutput(output, '账号名和恢复码都要填。', true);
      return;
    }
    state.busy = true;
    el('recover-go').disabled = true;
    setRecoverRunning(true);
    app.showOutput(output, '', false);
    try {
      const status = await bridge.openVaultWithRecovery(name, code);
      if (!state.recover) state.recover = { loginName: '' };
      state.recover.loginName = name;
      app.forgetSyncFailure();
      app.applyStatus(status);
      showRecoverStep(2);
      el('recover-new').focus();
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    } finally {
      state.busy = false;
      el('recover-go').disabled = false;
      setRecoverRunning(false);
    }
  }

  // Checks only what the page alone can check; lengths count UTF-16 code
  // units, as the script counts them.
  function newPasswordProblem(password, again) {
    if (password.length < 8) return '新密码太短了，至少 8 个字符。';
    if (password !== again) return '两遍新密码不一样。';
    return '';
  }

  async function submitRecoverPassword() {
    if (state.busy) return;
    const output = el('recover-output');
    const password = el('recover-new').value;
    const problem = newPasswordProblem(password, el('recover-new2').value);
    if (problem !== '') {
      app.showOutput(output, problem, true);
      return;
    }
    state.busy = true;
    el('recover-finish').disabled = true;
    setRecoverRunning(true);
    app.showOutput(output, '', false);
    try {
      const result = await bridge.completeRecovery(password);
      const code = result && typeof result === 'object' ? result.recovery_code : undefined;
      if (!isCode(code)) {
        throw new Error(
          '恢复完成了，但没有拿到新的恢复码（收到的是：' +
            received(code) +
            '）。旧恢复码已经作废，请到「设置 → 重新生成恢复码」再取一份并抄下来。'
        );
      }
      app.setText(el('recover-new-code'), code);
      el('recover-new-ack').checked = false;
      el('recover-done').disabled = true;
      showRecoverStep(3);
      for (const id of ['recover-code', 'recover-new', 'recover-new2']) el(id).value = '';
    } catch (error) {
      app.showOutput(output, describeError(error), true);
    } finally {
      state.busy = false;
      el('recover-finish').disabled = false;
      setRecoverRunning(false);
    }
  }

  async function finishRecover() {
    emptyRecoverSecrets();
    state.recover = null;
    try {
      await app.enterMain();
    } catch (_) {
      // not shown: the main view is up and reads again on the next action
    }
  }

  function emptyPasswordInputs() {
    for (const id of ['password-old', 'password-new', 'password-new2']) el(id).value = '';
  }

  function openPasswordDialog() {
    emptyPasswordInputs();
    app.showOutput(el('password-output'), '', false);
    el('password').hidden = false;
    el('password-old').focus();
  }

  function closePasswordDialog() {
    el('password').hidden = true;
    emptyPasswordInputs();
  }

  async function savePassword() {
    if (state.busy) return;
    const output = el('password-output');
    const old = el('password-old').value;
    const password = el('password-new').value;
    const problem = old === '' ? '请填当前密码。' : newPasswordProblem(password, el('password-new2').value);
    if (problem !== '') {
      app.showOutput(output, problem, true);
      return;
    }
    state.busy = true;
    el('password-save').disabled = true;
    // "取消" waits for the change: its answer may be the only word that the
    // password has changed, and it must land in a dialog that is showing.
    el('password-cancel').disabled = true;
    app.showOutput(output, '', false);
    try {
      let result;
      try {
        result = await bridge.changePassword(old, password);
      } catch (error) {
        app.showOutput(output, describeError(error), true);
        return;
      }
      emptyPasswordInputs();
      try {
        showNewRecoveryDialog(result && typeof result === 'object' ? result.recovery_code : undefined);
      } catch (refusal) {
        app.showOutput(output, describeError(refusal), true);
        return;
      }
      closePasswordDialog();
      app.refreshStatus().catch(() => undefined);
    } finally {
      state.busy = false;
      el('password-save').disabled = false;
      el('password-cancel').disabled = false;
    }
  }

  function showNewRecoveryDialog(code) {
    if (!isCode(code)) {
      throw new Error(
        '没有拿到新的恢复码（收到的是：' +
          received(code) +
          '）。如果刚才那一步是「换密码」，它**已经生效**了，而旧恢复码已经作废 —— 请立刻到「设置 → 重新生成恢复码」再取一份并抄下来。'
      );
    }
    state.pendingNewRecovery = code;
    app.setText(el('new-recovery-code'), code);
    el('new-recovery-ack').checked = false;
    el('new-recovery-done').disabled = true;
    el('new-recovery').hidden = false;
  }

  function closeNewRecoveryDialog() {
    el('new-recovery-code').textContent = '';
    state.pendingNewRecovery = '';
    el('new-recovery-ack').checked = false;
    el('new-recovery-done').disabled = true;
    el('new-recovery').hidden = true;
    app.refreshStatus().catch(() => undefined);
  }

  // Ends normally also when the command fails: the failure is in
  // recovery-output.
  async function regenerateRecovery() {
    if (state.busy) return;
    const output = el('recovery-output');
    const button = el('to-regenerate-recovery');
    state.busy = true;
    button.disabled = true;
    app.showOutput(output, '正在生成…', false);
    try {
      let code;
      try {
        code = await bridge.regenerateRecovery();
      } catch (error) {
        app.showOutput(output, describeError(error), true);
        return;
      }
      app.showOutput(output, '', false);
      try {
        showNewRecoveryDialog(code);
      } catch (refusal) {
        app.showOutput(output, describeError(refusal), true);
      }
    } finally {
      state.busy = false;
      button.disabled = false;
    }
  }

  Object.assign(app, {
    openRecover,
    closeRecover,
    submitRecoverCode,
    submitRecoverPassword,
    finishRecover,
    openPasswordDialog,
    closePasswordDialog,
    savePassword,
    showNewRecoveryDialog,
    closeNewRecoveryDialog,
    regenerateRecovery,
  });
});
