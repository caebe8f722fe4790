// The page's paint report to the desktop shell: "corv:painted" once the first frame with
// the page's content is out (one animation frame, then a zero-delay timer), the way the
// shell's placeholder reports its own. Its payload is not "placeholder", so the shell counts
// it as the application's first paint. (app.js reports "corv:notices-ready".)
(function () {
  "use strict";
  const ipc = window.__CORV_IPC__;
  if (!ipc) return;
  requestAnimationFrame(() => {
    setTimeout(() => {
      Promise.resolve()
        .then(() => ipc.emit("corv:painted", "app"))
        .catch(() => {});
    }, 0);
  });
})();
