// Reports the first command's reply, the size of the vault list, then what
// the update installation answers (a command of the worker pool).
(async () => {
  const shell = window.__zuvShell;
  const report = (record) => shell.invoke("report_self_test", { report: record });
  const message = (error) => String((error && error.message) || error);
  try {
    const status = await shell.invoke("status", {});
    await report({ stage: "ready", status });
    const entries = await shell.invoke("list_entries", {});
    await report({ stage: "listed", count: entries.length });
    const install = await shell.invoke("install_update", {}).then(() => "installed", message);
    await report({ stage: "updates", install });
  } catch (error) {
    await report({ stage: "probe-failed", error: message(error) });
  }
})();
