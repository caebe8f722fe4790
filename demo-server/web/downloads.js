// Downloads and saves: links the Corvane window saves through its own save dialog (from this
// server) or hands to the browser (from anywhere else), and, when a test asks for it, a run
// that saves a component, an export and a download by itself.
(function () {
  "use strict";
  const demo = window.corvDemo;
  if (!demo) return;
  const { ipc, log, api, describe, addSection } = demo;
  const body = addSection("Downloads");

  function link(text, href, id) {
    const a = document.createElement("a");
    a.textContent = text;
    a.href = href;
    a.download = "";
    if (id) a.id = id;
    a.style.marginRight = "12px";
    return a;
  }
  const row = document.createElement("div");
  row.append(
    link("cube.stl", "api/files/cube.stl", "download-stl"),
    link("My Part.3mf", "api/files/My%20Part.3mf", "download-3mf"),
    link("sample (attachment)", "api/sample-download"),
    link("64 MiB file", "api/big/64MiB.bin"),
    link("from another site", "https://corvane.example/files/cube.stl"));
  body.append(row);
  if (!ipc) {
    body.append(document.createTextNode(" In a browser these are ordinary downloads."));
    return;
  }

  api("GET", "api/info").then(async (info) => {
    if (info.pageRun !== "saving") return;
    const report = (text) => {
      log(text);
      return api("POST", "api/page-log", { text }).catch(() => {});
    };
    const run = async (name, args) => {
      try {
        await report(name + " -> " + JSON.stringify(await ipc.invoke(name, args)));
      } catch (e) {
        await report(name + " rejected: " + describe(e));
      }
    };
    await run("save_component", { name: "models/bracket.json", text: '{"part":"bracket"}' });
    const chosen = new ipc.Channel((m) => report("save_export chose: " + JSON.stringify(m)));
    await run("save_export", { name: "../../cube.stl", request: { format: "stl" }, chosen });
    await report("download: clicking");
    document.getElementById("download-stl").click();
  }).catch(() => {});
})();
