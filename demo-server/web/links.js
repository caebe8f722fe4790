// Links out of the application: in the Corvane window they open in the desktop's browser or
// mail app, and the page stays where it is. Kept in the bottom-left corner.
(function () {
  "use strict";
  const box = document.createElement("nav");
  box.id = "external-links";
  box.style.cssText =
    "position:fixed;left:8px;bottom:8px;display:flex;gap:12px;padding:4px 8px;" +
    "background:var(--panel);border:1px solid var(--line);border-radius:6px;font-size:12px";
  for (const [text, href] of [
    ["Corvane website", "https://corvane.example/"],
    ["Email support", "mailto:support@corvane.example"],
  ]) {
    const a = document.createElement("a");
    a.textContent = text;
    a.href = href;
    a.style.color = "var(--accent)";
    box.append(a);
  }
  document.body.append(box);
})();
