// The log-in screen: signing in, the password remembered on this machine
// (the page only ever learns which name is remembered, never the password),
// forgetting it, and leaving for registration.
features.push(function installLogin(app) {
  const { bridge, state } = app;
  const el = (id) => app.el(id);
  const output = () => el('login-output');

  function setHead(title, subtitle) {
    app.setText(el('login-title'), title);
    app.setText(el('login-subtitle'), subtitle);
  }

  function showRememberedBlock(shown) {
    el('login-remembered').hidden = !shown;
    el('login-manual-form').hidden = shown;
  }

  function showLogin() {
    app.showView('login');
    refreshLoginButton();
    refreshRemembered();
  }

  // Adapts the screen to the login remembered here; never fails.
  async function refreshRemembered() {
    if (typeof bridge.rememberedLogin !== 'function') return;
    try {
      let reply;
      try {
        reply = await bridge.rememberedLogin();
      } catch (_) {
        state.remembered = null;
        showRememberedBlock(false);
        return;
      }
      const name =
        reply && typeof reply === 'object' && typeof reply.login_name === 'string' ? reply.login_name.trim() : '';
      if (name !== '') {
        state.remembered = reply;
        app.setText(el('login-remembered-who'), name);
        // The answer may come while the user types: an input is never replaced.
        if (el('login-name').value.trim() === '') el('login-name').value = name;
        el('login-remember').checked = true;
        showRememberedBlock(true);
        setHead('欢迎回来', '使用这台设备保存的账号快速进入。');
      } else {
        state.remembered = null;
        el('login-remember').checked = false;
        showRememberedBlock(false);
        setHead('欢迎回来', '登录后继续访问你的加密密码库。');
      }
      refreshLoginButton();
    } catch (_) {
      // remembering is a convenience; it never keeps anyone from signing in
    }
  }

  function useAnotherLogin() {
    showRememberedBlock(false);
    setHead('登录密库', '输入其他账号与密码。登录成功后可替换当前保存的账号。');
    el('login-name').focus();
  }

  function refreshLoginButton() {
    const ready = el('login-name').value.trim() !== '' && el('login-password').value !== '' && !state.busy;
    el('login-go').disabled = !ready;
  }

  // After a successful sign-in; a failure to open the vault view sends the
  // user back to the screen the sign-in started on, with the sentence.
  async function enterAfterSignIn() {
    try {
      await app.enterMain();
    } catch (error) {
      app.showView('login');
      app.showOutput(output(), describeError(error), true);
    }
  }

  async function submitLoginWithRemembered() {
    if (state.busy) return;
    if (typeof bridge.loginWithRemembered !== 'function') {
      app.showOutput(output(), '这个版本的桌面端不支持「记住密码」', true);
      return;
    }
    state.busy = true;
    el('login-use-remembered').disabled = true;
    refreshLoginButton();
    app.showOutput(output(), '正在用记住的密码登录…', false);
    try {
      let status;
      try {
        status = await bridge.loginWithRemembered();
      } catch (error) {
        app.showOutput(output(), describeError(error), true);
        // the program dropped the remembered password: back to the form
        await refreshRemembered();
        return;
      }
      app.showOutput(output(), '', false);
      app.forgetSyncFailure();
      app.applyStatus(status);
      if (status && status.bound) await enterAfterSignIn();
    } finally {
      state.busy = false;
      el('login-use-remembered').disabled = false;
      refreshLoginButton();
    }
  }

  async function forgetRemembered() {
    if (typeof bridge.forgetPassword !== 'function') return;
    try {
      const existed = await bridge.forgetPassword();
      app.showOutput(
        output(),
        existed ? '已经忘掉这台机器上记住的密码。' : '这台机器上本来就没有记住密码。',
        false
      );
      await refreshRemembered();
    } catch (error) {
      app.showOutput(output(), describeError(error), true);
    }
  }

  async function saveRemembered(name, password) {
    if (typeof bridge.rememberPassword !== 'function') return;
    try {
      const reply = await bridge.rememberPassword(name, password);
      const ok = reply && typeof reply === 'object' && typeof reply.login_name === 'string' && reply.login_name.trim();
      state.remembered = ok ? reply : null;
    } catch (error) {
      app.showOutput(output(), '这次登录没能记住密码（' + describeError(error) + '）—— 不影响使用。', true);
    }
  }

  async function submitLogin() {
    if (state.busy) return;
    state.busy = true;
    refreshLoginButton();
    app.showOutput(output(), '', false);
    const name = el('login-name').value.trim();
    const password = el('login-password').value;
    const remember = el('login-remember').checked;
    try {
      let status;
      try {
        status = await bridge.login(name, password);
      } catch (error) {
        app.showOutput(output(), describeError(error), true);
        return;
      }
      el('login-password').value = '';
      app.forgetSyncFailure();
      app.applyStatus(status);
      // Only a combination that just worked is remembered; unticking the box
      // is an explicit opt-out.
      if (remember) await saveRemembered(name, password);
      else if (state.remembered) await forgetRemembered();
      if (status && status.bound) await enterAfterSignIn();
    } finally {
      state.busy = false;
      refreshLoginButton();
    }
  }

  function showRegister() {
    const name = el('login-name').value.trim();
    if (name !== '' && el('register-name').value.trim() === '') el('register-name').value = name;
    app.showView('register');
    app.updateRegisterStrength();
  }

  Object.assign(app, {
    showLogin,
    refreshRemembered,
    useAnotherLogin,
    submitLoginWithRemembered,
    forgetRemembered,
    refreshLoginButton,
    saveRemembered,
    submitLogin,
    showRegister,
  });
});
