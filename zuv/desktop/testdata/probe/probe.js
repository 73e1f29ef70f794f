// Reports the first command's reply, then the size of the vault list.
(async () => {
  const shell = window.__zuvShell;
  const report = (record) => shell.invoke("report_self_test", { report: record });
  try {
    const status = await shell.invoke("status", {});
    await report({ stage: "ready", status });
    const entries = await shell.invoke("list_entries", {});
    await report({ stage: "listed", count: entries.length });
  } catch (error) {
    await report({ stage: "probe-failed", error: String(error && error.message || error) });
  }
})();
