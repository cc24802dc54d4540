#!/usr/bin/env bash
# The call engine module takes the core's symbols from the client that loads
# it: every symbol it needs must be exported by the client or come from one
# of the module's own libraries, or the first call fails to load it.
set -euo pipefail
CLIENT=$1
MODULE=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Weak references (the toolchain's own hooks) may stay unresolved.
nm -D --undefined-only "$MODULE" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u >"$WORK/needed"
nm -D --defined-only "$CLIENT" | awk '{print $3}' | sed 's/@.*//' | sort -u >"$WORK/client"
for lib in $(ldd "$MODULE" | awk '/=>/ {print $3; next} $1 ~ /^\// {print $1}'); do
  nm -D --defined-only "$lib" 2>/dev/null | awk '{print $3}'
done | sed 's/@.*//' | sort -u >"$WORK/libs"

missing=$(comm -23 "$WORK/needed" "$WORK/libs" | comm -23 - "$WORK/client")
if [ -n "$missing" ]; then
  echo "the module needs symbols the client does not export:"
  echo "$missing" | c++filt | head -40
  exit 1
fi
if ldd "$CLIENT" | grep -q libgst; then
  echo "the client links GStreamer itself; it should come with the module"
  exit 1
fi
echo "ok: $(wc -l <"$WORK/needed") symbols resolved"
