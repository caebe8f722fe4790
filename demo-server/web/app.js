// The demo web client's base: server info, the theme setting, notices, and the small API
// (window.corvDemo) that the other scripts of this page use.
(function () {
  "use strict";
  const ipc = window.__CORV_IPC__ || null;
  const desktop = window.__CORV_DESKTOP__ || null;
  const logBox = document.getElementById("log");

  function log(text) {
    const line = document.createElement("div");
    line.textContent = new Date().toISOString().slice(11, 19) + " " + text;
    logBox.prepend(line);
  }

  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["content-type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const value = await res.json();
    if (!res.ok) throw value.error || value;
    return value;
  }

  // A new section of the page with a title; returns its body element.
  function addSection(title) {
    const section = document.createElement("section");
    const h = document.createElement("h2");
    h.textContent = title;
    const body = document.createElement("div");
    section.append(h, body);
    document.getElementById("sections").insertBefore(section, document.getElementById("log-section"));
    return body;
  }

  function applyTheme(theme) {
    let t = theme;
    if (t !== "light" && t !== "dark")
      t = window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
    document.documentElement.dataset.theme = t;
  }

  // An element with the given properties and children.
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }

  function describe(value) {
    if (value === null || value === undefined) return String(value);
    return typeof value === "string" ? value : JSON.stringify(value);
  }

  window.corvDemo = { ipc, desktop, log, api, addSection, describe, el };

  applyTheme(desktop && desktop.theme);
  document.getElementById("status").textContent = ipc
    ? "in the Corvane window" + (desktop ? " (" + desktop.platform + ")" : "")
    : "in a browser";

  api("GET", "api/info").then((info) => {
    const lines = ["Data folder: " + info.data, "Version: " + info.version];
    if (info.source) lines.push("Folder from: " + info.source);
    if (info.notice) lines.push("Notice: " + info.notice);
    document.getElementById("info").textContent = lines.join("\n");
    document.getElementById("info").style.whiteSpace = "pre-wrap";
  }, (e) => log("info: " + describe(e.message || e)));

  const themeSelect = document.getElementById("theme");
  api("GET", "api/settings").then((s) => {
    themeSelect.value = s.settings.theme || "system";
  }, (e) => log("settings: " + describe(e.message || e)));
  themeSelect.addEventListener("change", () => {
    api("POST", "api/settings", { theme: themeSelect.value }).then((s) => {
      applyTheme(s.settings.theme);
      log("theme set to " + s.settings.theme);
    }, (e) => log("theme: " + describe(e.message || e)));
  });
  window.matchMedia("(prefers-color-scheme: light)").addEventListener("change", () => {
    if (themeSelect.value === "system") applyTheme("system");
  });

  if (ipc) {
    // Notices come as events once the page says it listens.
    Promise.resolve(ipc.listen("corv:notice", (event) => {
      const n = event && event.payload !== undefined ? event.payload : event;
      log("notice: " + (n && n.title ? n.title + ": " : "") + (n && n.body ? n.body : describe(n)));
    })).then(() => ipc.emit("corv:notices-ready", null)).catch((e) => log("notices: " + describe(e)));
  }
})();
