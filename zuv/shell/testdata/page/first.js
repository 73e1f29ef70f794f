// Runs first: records what the content security policy blocks.
window.firstRan = true;
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ blocked: e.blockedURI, directive: e.effectiveDirective });
});
