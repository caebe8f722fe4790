// The printer panel: which slicer opens this printer's 3MF exports, and opening the current
// project in it. The page names the printer and the 3MF flavour; the program is picked by
// the user in the desktop's own chooser.
(function () {
  "use strict";
  const demo = window.corvDemo;
  if (!demo) return;
  const { ipc, log, api, describe, addSection, el } = demo;
  const body = addSection("Printer");
  if (!ipc) {
    body.textContent = "Open this page in the Corvane window to choose a slicer.";
    return;
  }

  const printer = el("input", { id: "printer-key", value: "demo-printer", size: 16 });
  const flavour = el("select", { id: "printer-flavour" });
  for (const [value, label] of [["prusa", "PrusaSlicer"], ["cura", "Cura"], ["orca", "OrcaSlicer"], ["bambu", "Bambu Studio"]])
    flavour.append(el("option", { value, textContent: label }));
  const current = el("span", { id: "printer-slicer", className: "muted", textContent: "(not read yet)" });
  let revision = 0;

  // Page lines also go to the server's output when a test asked the page to run itself.
  let report = () => {};
  function say(text) {
    log(text);
    report(text);
  }
  function show(slicer) {
    current.textContent = slicer ? slicer.path + " (" + slicer.target + ")" : "no slicer chosen";
    if (slicer) flavour.value = slicer.target;
    return slicer;
  }
  async function call(name, args) {
    try {
      const value = await ipc.invoke(name, args);
      say(name + " -> " + describe(value));
      return value;
    } catch (e) {
      say(name + " rejected: " + describe(e));
      throw e;
    }
  }
  const choose = async () => show(await call("choose_slicer", { printer: printer.value, target: flavour.value }));
  const clear = async () => show(await call("choose_slicer", { printer: printer.value, target: null }));
  const read = async () => show(await call("get_slicer", { printer: printer.value }));
  async function open() {
    const slicer = await read();
    if (!slicer) {
      say("Choose a slicer for this printer first.");
      return null;
    }
    const request = {
      format: "3mf",
      perPart: false,
      threeMf: { target: slicer.target },
      openId: "open-" + Date.now(),
      expectedRevision: revision++,
      name: "cube",
    };
    return call("open_in_slicer", { printer: printer.value, request });
  }
  function button(label, id, run) {
    return el("button", { id, textContent: label, onclick: () => run().catch(() => {}) });
  }

  body.append(
    el("div", { style: "margin: 6px 0" }, el("label", {}, "Printer ", printer), " ",
       el("label", {}, "3MF for ", flavour)),
    el("div", { style: "margin: 6px 0" }, button("Choose slicer…", "printer-choose", choose), " ",
       button("Show", "printer-show", read), " ", button("Clear", "printer-clear", clear), " ",
       button("Open in slicer", "printer-open", open)),
    el("div", {}, "Slicer: ", current));
  read().catch(() => {});

  api("GET", "api/info").then(async (info) => {
    if (info.pageRun !== "slicer") return;
    report = (text) => api("POST", "api/page-log", { text }).catch(() => {});
    Promise.resolve(ipc.listen("corv:notice", (event) => {
      const n = event && event.payload !== undefined ? event.payload : event;
      say("notice: " + (n && n.title) + ": " + (n && n.body));
    })).catch(() => {});
    printer.value = "e2e-printer";
    flavour.value = "prusa";
    try {
      if (await choose()) await open();
    } catch (e) {
      // already said
    }
  }).catch(() => {});
})();
