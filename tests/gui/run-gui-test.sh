#!/bin/sh
# Runs one GUI test command on a private session bus and a private X server, with a
# temporary home and XDG folders of its own.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/corv-gui.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
       XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
export NO_AT_BRIDGE=1 GTK_A11Y=none WEBKIT_DISABLE_COMPOSITING_MODE=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Parallel tests: start the display search at a number of our own.
start=$(( 100 + ($$ % 1000) * 5 ))
dbus-run-session --config-file="$here/session.conf" -- \
  xvfb-run -a -n "$start" -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
