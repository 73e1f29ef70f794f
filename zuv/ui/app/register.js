// The registration screen with its password-strength meter, and the
// backup-key overlay that hands over the new vault's recovery code once the
// account exists. The page checks only what it alone can check (length, the
// two typings alike); every key is made on the native side.
features.push(function installRegister(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const output = () => el('register-output');

  const STRENGTH_LABELS = ['未设置', '较弱', '一般', '良好', '强'];

  // Lengths count UTF-16 code units, as the script counts them.
  function strengthScore(password) {
    let score = 0;
    if (password.length >= 8) score += 1;
    if (password.length >= 12) score += 1;
    if (/[A-Za-z]/.test(password) && /[0-9]/.test(password)) score += 1;
    if (/[^A-Za-z0-9]/.test(password) || password.length >= 18) score += 1;
    return score;
  }

  function updateRegisterStrength() {
    const score = strengthScore(el('register-password').value);
    app.setText(el('register-strength-label'), STRENGTH_LABELS[score]);
    el('register-strength-bar').style.width = score * 25 + '%';
    refreshRegisterButton();
  }

  function refreshRegisterButton() {
    const password = el('register-password').value;
    const ready =
      el('register-name').value.trim() !== '' &&
      password.length >= 8 &&
      el('register-confirm').value === password &&
      !state.busy;
    el('register-go').disabled = !ready;
  }

  async function submitRegister() {
    if (state.busy) return;
    state.busy = true;
    refreshRegisterButton();
    app.showOutput(output(), '', false);
    const name = el('register-name').value.trim();
    const password = el('register-password').value;
    const confirm = el('register-confirm').value;
    try {
      if (password.length < 8) {
        app.showOutput(output(), '密码至少需要 8 位。', true);
        return;
      }
      if (password !== confirm) {
        app.showOutput(output(), '两次输入的密码不一致。', true);
        return;
      }
      try {
        // The account, its keys and its recovery material exist before the
        // code is shown, so the code works the moment the user saves it.
        const code = await bridge.generateRecoveryCode();
        const status = await bridge.register(name, password, code);
        el('register-password').value = '';
        el('register-confirm').value = '';
        updateRegisterStrength();
        app.applyStatus(status);
        showVaultRecoveryDialog(code);
      } catch (error) {
        app.showOutput(output(), describeError(error), true);
      }
    } finally {
      state.busy = false;
      refreshRegisterButton();
    }
  }

  // Only a code in its display form is shown: an empty box that asks to be
  // saved would leave the user without a way back in.
  function showVaultRecoveryDialog(code) {
    if (typeof code !== 'string' || !code.startsWith('ZU-')) {
      let received;
      try {
        received = JSON.stringify(code === undefined ? null : code);
      } catch (_) {
        received = undefined;
      }
      if (received === undefined) received = String(code);
      throw new Error(
        '云库已经建好了，但没有拿到备用密钥（收到的是：' +
          received +
          '）。请到「设置 → 重新生成备用密钥」再取一份并保存 —— 在那之前，忘掉密码就找不回来了。'
      );
    }
    state.pendingVaultRecovery = code;
    app.setText(el('new-vault-recovery-code'), code);
    el('new-vault-recovery-ack').checked = false;
    el('new-vault-recovery-done').disabled = true;
    el('new-vault-recovery').hidden = false;
  }

  function clearVaultRecoveryDialog() {
    el('new-vault-recovery-code').textContent = '';
    el('new-vault-recovery-ack').checked = false;
    el('new-vault-recovery-done').disabled = true;
    state.pendingVaultRecovery = '';
    el('new-vault-recovery').hidden = true;
  }

  async function closeVaultRecoveryDialog() {
    clearVaultRecoveryDialog();
    try {
      await app.enterMain();
    } catch (error) {
      app.showView('register');
      app.showOutput(output(), describeError(error), true);
    }
  }

  Object.assign(app, {
    strengthScore,
    updateRegisterStrength,
    refreshRegisterButton,
    submitRegister,
    showVaultRecoveryDialog,
    clearVaultRecoveryDialog,
    closeVaultRecoveryDialog,
  });
});
