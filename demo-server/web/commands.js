// One control per shell command, plus the drop and project-file events.
(function () {
  "use strict";
  const demo = window.corvDemo;
  if (!demo) return;
  const { ipc, log, describe, addSection } = demo;
  const body = addSection("Desktop commands");
  if (!ipc) {
    body.textContent = "Open this page in the Corvane window to use the desktop commands.";
    return;
  }

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }
  function field(label, value, width) {
    const input = el("input", { value: value || "", size: width || 14 });
    return { input, node: el("label", {}, label + " ", input, " ") };
  }
  function check(label) {
    const input = el("input", { type: "checkbox" });
    return { input, node: el("label", {}, input, " " + label + " ") };
  }
  function row(...nodes) {
    const r = el("div", { style: "margin: 6px 0" }, ...nodes);
    body.append(r);
    return r;
  }
  function button(label, run) {
    return el("button", {
      textContent: label,
      onclick: () => {
        Promise.resolve().then(run).catch((e) => {
          if (!(e && e.logged)) log(label + " failed: " + describe(e));
        });
      },
    });
  }
  async function call(name, args) {
    try {
      const value = await ipc.invoke(name, args || {});
      log(name + " -> " + describeResult(value));
      return value;
    } catch (e) {
      log(name + " rejected: " + describe(e));
      throw { logged: true, error: e };
    }
  }
  function describeResult(value) {
    if (value instanceof ArrayBuffer) return value.byteLength + " bytes";
    return describe(value);
  }
  function parseJson(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      throw "not JSON: " + text;
    }
  }

  // Dropped files and project files: the page learns an id, then reads the bytes once.
  const catalog = check("as catalog item");
  const lastId = field("id", "", 6);
  async function readDropped(id) {
    lastId.input.value = String(id);
    const bytes = await call("read_dropped_file", { id, catalog: catalog.input.checked });
    if (bytes instanceof ArrayBuffer) {
      const head = new TextDecoder("utf-8", { fatal: false }).decode(bytes.slice(0, 40));
      log("first bytes: " + JSON.stringify(head));
    }
  }
  row(el("span", { textContent: "Drop a file on the window, or " }),
      button("next_project_file", async () => {
        const f = await call("next_project_file");
        if (f && f.id !== undefined) await readDropped(f.id);
      }),
      " ", lastId.node, catalog.node,
      button("read_dropped_file", () => readDropped(Number(lastId.input.value))));

  Promise.resolve(ipc.listen("corv:file-drop", (event) => {
    const d = event && event.payload !== undefined ? event.payload : event;
    if (d === "leave" || (d && (d.phase === "enter" || d.phase === "over"))) return;
    log("drop: " + describe(d));
    if (d && d.id !== undefined) readDropped(d.id).catch(() => {});
  })).catch((e) => log("file-drop: " + describe(e)));
  Promise.resolve(ipc.listen("corv:project-file", () => {
    call("next_project_file").then((f) => {
      if (f && f.id !== undefined) return readDropped(f.id);
    }).catch(() => {});
  })).catch((e) => log("project-file: " + describe(e)));

  // The native project chooser answers file inputs that accept project files.
  const project = el("input", { type: "file", accept: ".corv,application/x-corvane-project" });
  project.addEventListener("change", () => {
    for (const f of project.files) log("project chosen: " + f.name + " (" + f.size + " bytes)");
  });
  row(el("label", {}, "Open project ", project));

  // Saving.
  const compName = field("name", "part.json");
  const compText = field("text", '{"part": 1}', 20);
  row(compName.node, compText.node,
      button("save_component", () => call("save_component", { name: compName.input.value, text: compText.input.value })));
  const exportName = field("name", "cube.stl");
  const exportReq = field("request", '{"format": "stl"}', 20);
  row(exportName.node, exportReq.node, button("save_export", () => {
    const chosen = new ipc.Channel((m) => log("save_export chose: " + describe(m)));
    return call("save_export", { name: exportName.input.value, request: parseJson(exportReq.input.value), chosen });
  }));

  // Slicers.
  const printer = field("printer", "demo-printer");
  const target = field("target", "", 10);
  const sliceReq = field("request", '{"format": "3mf"}', 18);
  row(printer.node, target.node,
      button("get_slicer", () => call("get_slicer", { printer: printer.input.value })), " ",
      button("choose_slicer", () => call("choose_slicer", {
        printer: printer.input.value, target: target.input.value === "" ? null : target.input.value })));
  row(sliceReq.node, button("open_in_slicer", () =>
      call("open_in_slicer", { printer: printer.input.value, request: parseJson(sliceReq.input.value) })));

  // Updates.
  const transfer = field("transfer", "0", 6);
  const sha = field("sha256", "", 20);
  const restart = check("restart");
  const desktop = window.__CORV_DESKTOP__;
  const offerText = el("span", { className: "update-offer",
    textContent: "this build: " + (desktop && desktop.commit ? desktop.commit : "no build identity") });
  row(button("check_update", async () => {
        offerText.textContent = "checking...";
        let offer;
        try {
          offer = await call("check_update");
        } catch (e) {
          offerText.textContent = "check failed: " + describe(e.error);
          throw e;
        }
        if (offer && offer.sha256) sha.input.value = offer.sha256;
        offerText.textContent = offer
          ? "update " + offer.commit + " offered: " + offer.size + " bytes to download (sha256 " + offer.sha256 + ")"
          : "no update offered";
      }), " ", offerText);
  row(
      button("reserve_update", async () => { transfer.input.value = String(await call("reserve_update")); }), " ",
      transfer.node,
      button("cancel_update", () => call("cancel_update", { transfer: Number(transfer.input.value) })));
  row(sha.node, restart.node, button("install_update", () => call("install_update", {
    sha256: sha.input.value, restart: restart.input.checked, transfer: Number(transfer.input.value) })));
  // One click: a new transfer id, then the download of the offered update under it.
  const bar = el("progress", { max: 1, value: 0, style: "width: 20em" });
  const barText = el("span", { textContent: "" });
  row(button("Install update", async () => {
        bar.value = 0;
        barText.textContent = "";
        const id = await call("reserve_update");
        transfer.input.value = String(id);
        await call("install_update", { sha256: sha.input.value, restart: restart.input.checked, transfer: id });
        barText.textContent = " staged; it is installed when Corvane closes";
      }), " ",
      button("Cancel update", () => call("cancel_update", { transfer: Number(transfer.input.value) })), " ",
      bar, barText);
  // Under the self-update test the page checks and installs with restart by itself.
  fetch("api/info").then((r) => r.json()).then(async (info) => {
    if (info.pageRun !== "update") return;
    const report = (text) => fetch("api/page-log", { method: "POST", headers: { "content-type": "application/json" },
                                                     body: JSON.stringify({ text }) }).catch(() => {});
    try {
      const offer = await ipc.invoke("check_update", {});
      await report("check_update -> " + JSON.stringify(offer));
      if (!offer) return;
      const id = await ipc.invoke("reserve_update", {});
      await report("install_update: starting");
      await ipc.invoke("install_update", { sha256: offer.sha256, restart: true, transfer: id });
      await report("install_update -> null");
    } catch (e) {
      await report("update rejected: " + describe(e));
    }
  }).catch(() => {});
  Promise.resolve(ipc.listen("corv:update-progress", (event) => {
    const p = event && event.payload !== undefined ? event.payload : event;
    if (p && p.total > 0) {
      bar.max = p.total;
      bar.value = Math.min(p.received, p.total);
      barText.textContent = " " + p.received + " / " + p.total + " bytes";
    }
  })).catch(() => {});
})();
