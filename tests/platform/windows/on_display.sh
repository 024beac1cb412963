#!/bin/sh
# Runs a command (a Windows test program under Wine) on an X display: the one given in
# DISPLAY (tools/windows gives the Wine session's own, which Wine's desktop program is
# bound to), else a private Xvfb on a free display number, stopped by its process id
# afterwards. Wine is told that no window manager runs, so that windows are mapped and
# destroyed at once.
set -u
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/number"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$fifo_dir/number" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
read -r number <"$fifo_dir/number"
rm -rf "$fifo_dir"
if [ -z "${number:-}" ]; then
  echo "Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$number"
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
