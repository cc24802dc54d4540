#!/usr/bin/env bash
# Runs one test program under an X server of its own, on a display number
# no desktop uses (from 400 up, the first whose lock Xvfb gets), so parallel
# runs never share one. It listens on no socket file (clients reach it by its
# abstract socket), so it leaves nothing in /tmp once it has ended.
set -euo pipefail
WORK=$(mktemp -d)
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

start_on() {
  : >"$WORK/ready"
  Xvfb ":$1" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix 3>"$WORK/ready" 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 1 200); do
    [ -s "$WORK/ready" ] && return 0
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
  return 1
}

NUM=""
for n in $(seq $((400 + $$ % 100)) 600); do
  if start_on "$n"; then NUM=$n; break; fi
done
if [ -z "$NUM" ]; then
  echo "Xvfb did not start on any display:" >&2
  cat "$WORK/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$NUM" QT_QPA_PLATFORM=xcb "$@"
