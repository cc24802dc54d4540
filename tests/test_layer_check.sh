#!/usr/bin/env bash
# scripts/check-layers on a copy of src/: passes on the tree as it is, fails
# on each planted upward include or colour literal and passes on each planted
# downward include or colour role.
set -euo pipefail
REPO=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
CHECK=$REPO/scripts/check-layers
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

fresh_copy() {
  rm -rf "$WORK/src"
  cp -r "$REPO/src" "$WORK/src"
}

# Runs the check on the planted copy and counts a result against the wish.
judge() { # pass|fail label [file]
  local want=$1 label=$2 file=${3:-} out rc=0
  out=$("$CHECK" "$WORK/src" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $label: expected to pass, got rc=$rc:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ "$rc" -ne 1 ] || ! grep -qF "$file" <<<"$out"; }; then
    echo "FAIL: $label: expected a failure naming $file, got rc=$rc:"; echo "$out"; failures=$((failures + 1))
  else
    echo "PASS: $label"
  fi
}

expect() { # pass|fail label [file include]
  fresh_copy
  if [ $# -ge 4 ]; then
    mkdir -p "$(dirname "$WORK/src/$3")"
    printf '#include "%s"\n' "$4" >>"$WORK/src/$3"
  fi
  judge "$1" "$2" "${3:-}"
}

# Like expect, with a line of code planted in place of an include.
expect_line() { # pass|fail label file line
  fresh_copy
  mkdir -p "$(dirname "$WORK/src/$3")"
  printf '%s\n' "$4" >>"$WORK/src/$3"
  judge "$1" "$2" "$3"
}

expect pass "the tree as it is"
expect fail "services include app" services/chat_service.h app/root_gate.h
expect fail "services include providers" services/chat_service.cpp providers/auth_provider.h
expect fail "providers include screens" providers/call_provider.cpp screens/chat_screen.h
expect fail "models include services" models/message.cpp services/chat_service.h
expect fail "utils include models" utils/json_read.cpp models/user.h
expect fail "platform include utils" platform/preferences.cpp utils/json_read.h
expect fail "widgets include app" widgets/user_avatar.cpp app/root_gate.h
expect fail "a relative path up" platform/secure_store.cpp ../services/api_client.h
expect fail "a new file in a subfolder" services/sub/new_part.cpp widgets/user_avatar.h
expect fail "services include the call area" services/background_inbox.cpp call/call_signal_pump.h
expect fail "the call area includes providers" call/call_signal_pump.cpp providers/call_provider.h
expect pass "providers include the call area" providers/call_provider.cpp call/call_signal_pump.h
expect pass "the call area includes services" call/call_signal_pump.cpp services/call_signaling_service.h
expect fail "two file pairs include each other" services/chat_outbox.cpp services/chat_service.h
expect fail "a cycle through three pairs" services/chat_local_store.cpp services/chat_outbox.h
expect pass "a pair includes itself" providers/chat_screen_state_actions.cpp providers/chat_screen_state.h
expect fail "widgets include the call area" widgets/user_avatar.cpp call/call_signal_pump.h
expect fail "widgets include services" widgets/snack_bar.cpp services/api_client.h
expect fail "widgets include providers" widgets/chat/message_bubble.h providers/auth_provider.h
expect fail "the call bubble includes the call area" widgets/call_bubble.cpp call/webrtc_call_controller.h
expect fail "the call overlay includes providers" widgets/call_pip_overlay.cpp providers/call_provider.h
expect fail "theme includes services" theme/app_theme.cpp services/chat_service.h
expect fail "screens and app include each other" screens/login_screen.cpp app/root_gate.h
expect fail "config and models include each other" config/api_config.cpp models/user.h
expect pass "app includes platform" app/root_gate.cpp platform/preferences.h
expect pass "models include config" models/user.cpp config/api_config.h
expect pass "app includes screens" app/root_gate.cpp screens/login_screen.h
expect pass "widgets include models" widgets/snack_bar.cpp models/user.h
expect_line fail "a hex colour in a style sheet" widgets/snack_bar.cpp 'const char *kCss = "QLabel { color: #1C2330; }";'
expect_line fail "a named colour in a style sheet" screens/login_screen.cpp 'const char *kCss = "#page { background: white; }";'
expect_line fail "an rgba() colour in a style sheet" widgets/snack_bar.cpp 'const char *kCss = "QLabel { color: rgba(0,0,0,0.5); }";'
expect_line fail "a QColor of numbers" widgets/chat/message_bubble.cpp 'const QColor kInk(0x1C, 0x23, 0x30);'
expect_line fail "a QColor in braces" app/root_gate.cpp 'const QColor kInk{0x1C, 0x23, 0x30};'
expect_line fail "a QColor of a name" widgets/user_avatar.cpp 'QColor ink() { return QColor("#1C2330"); }'
expect_line fail "a QColor from a packed value" widgets/toggle_switch.cpp 'QColor ink() { return QColor::fromRgba(0x33466E8C); }'
expect_line fail "a global colour" screens/chat_screen.cpp 'QColor ink() { return Qt::white; }'
expect_line fail "qRgb" widgets/user_avatar.cpp 'QRgb ink() { return qRgb(1, 2, 3); }'
expect_line pass "a colour literal in theme" theme/app_theme.cpp 'const QColor kInk(0x1C, 0x23, 0x30);'
expect_line pass "a transparent fill" widgets/user_avatar.cpp 'QColor none() { return Qt::transparent; }'
expect_line pass "a role of the theme" widgets/user_avatar.cpp 'QColor ink() { return AppTheme::textColor; }'
expect_line pass "an object name in a style sheet" widgets/user_avatar.cpp 'const char *kCss = "#badge { border: none; }";'
expect_line pass "the coin colours of the billing model" models/billing.cpp 'const quint32 kInk = 0xFF26A17B; const char *kHex = "#26A17B";'
expect fail "plugins include services" plugins/gstcall/gst_call_module.cpp services/api_client.h
expect fail "plugins include the call area" plugins/gstcall/gst_peer_connection.cpp call/call_state.h
expect fail "plugins include widgets" plugins/webengine/webengine_browser.cpp widgets/user_avatar.h
expect fail "plugins include an interface of providers" plugins/webengine/webengine_browser.cpp providers/any_plugin.h
expect fail "one plugin includes another" plugins/webengine/webengine_browser.cpp plugins/gstcall/gst_webrtc_engine.h
expect fail "the module loader includes the plugin" platform/call_engine_module.cpp plugins/gstcall/gst_webrtc_engine.h
expect fail "app includes a plugin" app/root_gate.cpp plugins/gstcall/gst_webrtc_engine.h
expect pass "plugins include models" plugins/gstcall/gst_call_module.cpp models/user.h
expect pass "plugins include the interface they implement" plugins/webengine/webengine_browser.cpp widgets/web_view_plugin.h
expect pass "a plugin includes its own headers" plugins/gstcall/gst_call_module.cpp plugins/gstcall/inbound_rtp_watchdog.h

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
