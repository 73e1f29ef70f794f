// Checks for an update and installs it at once, reporting each answer.
(async () => {
  const shell = window.__zuvShell;
  const report = (record) => shell.invoke("report_self_test", { report: record });
  try {
    const update = await shell.invoke("check_update", {});
    await report({ stage: "checked", update });
    const answer = await shell.invoke("install_update", {});
    await report({ stage: "installed", answer });
  } catch (error) {
    await report({ stage: "update-failed", error: String(error && error.message || error) });
  }
})();
