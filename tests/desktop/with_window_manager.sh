#!/usr/bin/env bash
# Runs a command on the X server of $DISPLAY (xvfb-run's) with openbox
# managing the windows, as on a desktop: frames, focus and maximising are the
# window manager's. Usage: with_window_manager.sh <command> [arguments...]
set -u
[[ -n ${DISPLAY:-} ]] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 2; }
for tool in openbox xprop xdotool; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# openbox names itself on the root window once it manages the screen; 10 s at most.
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    echo "openbox did not start" >&2
    kill "$wm" 2>/dev/null
    exit 2
fi

"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$rc"
