/*
 * Holds the start page as one compiled-in string and serves it for each request of the program's
 * scheme. The page first sets its theme, from the desktop info when that says light or dark, else
 * from the system's colour preference, so the body is drawn in the right colours. Its buttons call
 * the shell through the page bridge and do nothing without one. A timer set inside an
 * animation-frame callback sends the painted event, which gives the frame a chance to be drawn
 * first. On the C++ side, serve_placeholder_page turns placeholder_response into the shell's
 * response type.
 */
#include "app/placeholder.hpp"

namespace corv::app {
namespace {

// window.__CORV_IPC__ is the window shell's page bridge; the drag-region marker is its too.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="dark light">
<title>Corvane</title>
<style>
:root {
  color-scheme: dark;
  --background: oklch(0.15 0.006 255);
  --panel: oklch(0.18 0.006 255);
  --border: oklch(0.275 0.008 255);
  --muted: oklch(0.25 0.008 255);
  --foreground: oklch(0.93 0.004 255);
  --muted-foreground: oklch(0.68 0.012 255);
}
:root[data-theme="light"] {
  color-scheme: light;
  --background: oklch(0.955 0.004 255);
  --panel: oklch(0.985 0.002 255);
  --border: oklch(0.885 0.007 255);
  --muted: oklch(0.925 0.006 255);
  --foreground: oklch(0.22 0.012 255);
  --muted-foreground: oklch(0.44 0.015 255);
}
html, body {
  height: 100%;
  margin: 0;
  overflow: hidden;
  background: var(--background);
  cursor: default;
  user-select: none;
  -webkit-user-select: none;
}
header {
  box-sizing: border-box;
  display: flex;
  flex-direction: row;
  height: 2.5rem;
  align-items: center;
  justify-content: flex-end;
  padding: 0 0.5rem;
  border-bottom: 1px solid var(--border);
  background: var(--panel);
}
nav {
  display: flex;
  flex-direction: row;
  align-self: stretch;
  align-items: center;
  gap: 0.25rem;
}
nav[hidden] { display: none; }
button {
  display: flex;
  align-items: center;
  justify-content: center;
  width: 1.75rem;
  height: 1.75rem;
  padding: 0;
  border: none;
  border-radius: 0.375rem;
  background: none;
  color: var(--muted-foreground);
  outline: none;
}
button:hover {
  background: var(--muted);
  color: var(--foreground);
}
svg {
  width: 0.625rem;
  height: 0.625rem;
}
</style>
<script>
(function () {
  var info = window.__CORV_DESKTOP__;
  var theme = info ? info.theme : undefined;
  if (theme !== "light" && theme !== "dark") {
    theme = window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
  }
  document.documentElement.dataset.theme = theme;
})();
</script>
</head>
<body>
<header data-corv-drag-region>
<nav hidden>
<button type="button" aria-label="Minimize" data-command="minimize"><svg viewBox="0 0 10 10" width="10" height="10" fill="none" stroke="currentColor"><path d="M0 5.5h10"/></svg></button>
<button type="button" aria-label="Maximize" data-command="toggle_maximize"><svg viewBox="0 0 10 10" width="10" height="10" fill="none" stroke="currentColor"><rect x="0.5" y="0.5" width="9" height="9"/></svg></button>
<button type="button" aria-label="Close" data-command="close" class="close"><svg viewBox="0 0 10 10" width="10" height="10" fill="none" stroke="currentColor"><path d="M0.5 0.5l9 9M9.5 0.5l-9 9"/></svg></button>
</nav>
</header>
<script>
(function () {
  var bridge = window.__CORV_IPC__;
  var info = window.__CORV_DESKTOP__;
  var platform = info ? info.platform : undefined;
  function invoke(command, args) {
    if (!bridge) return;
    try {
      Promise.resolve(bridge.invoke(command, args)).catch(function () {});
    } catch (e) {}
  }
  var nav = document.querySelector("nav");
  nav.removeAttribute("hidden");
  nav.dataset.platform = platform || "";
  document.querySelectorAll("button[data-command]").forEach(function (button) {
    button.addEventListener("click", function () {
      invoke("plugin:window|" + button.dataset.command, { label: "main" });
    });
  });
  requestAnimationFrame(function () {
    setTimeout(function () {
      invoke("plugin:event|emit", { event: "corv:painted", payload: "placeholder" });
    }, 0);
  });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a string literal with static lifetime, so callers may keep it and have
// nothing to free.
std::string_view placeholder_page() { return kPage; }

// Returns only a number and references to constant data, so the page is not copied here. The
// charset matches the page's own meta tag.
SchemeResponse placeholder_response() { return {200, "text/html; charset=utf-8", kPage}; }

// Answers before it returns, so no request data has to outlive the call.
void serve_placeholder_page(shell::SchemeRequest, shell::SchemeResponder responder) {
  auto page = placeholder_response();
  shell::SchemeResponse r;
  // The cast narrows int to the shell's 16-bit field, where 200 fits.
  r.status = static_cast<uint16_t>(page.status);
  r.headers = {{"Content-Type", page.content_type}};
  // Copies the page because page.body is only a view. The length comes from that view, so no
  // terminating zero is sent.
  r.body.assign(page.body.begin(), page.body.end());
  // r is given up here, so status, headers and body must all be set before this line.
  responder.respond(std::move(r));
}

// Returns the builder reference that uri_scheme gives back, so further calls can be chained.
shell::AppBuilder& register_app_scheme(shell::AppBuilder& builder) {
  return builder.uri_scheme(kAppScheme, serve_placeholder_page);
}

}  // namespace corv::app
