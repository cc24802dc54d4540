#!/usr/bin/env bash
# scripts/check-naming on planted sources: fails on each private or
# protected member function named with a leading underscore, passes on the
# names the house rule allows and on underscores that are no such member.
set -euo pipefail
REPO=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
CHECK=$REPO/scripts/check-naming
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

# Plants one file and counts the check's result against the wish.
expect() { # pass|fail label file-text [name]
  local want=$1 label=$2 text=$3 name=${4:-} out rc=0
  rm -rf "$WORK/src"
  mkdir -p "$WORK/src/widgets"
  printf '%s\n' "$text" >"$WORK/src/widgets/planted.h"
  out=$("$CHECK" "$WORK/src" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $label: expected to pass, got rc=$rc:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ "$rc" -ne 1 ] || ! grep -qF "widgets/planted.h:" <<<"$out" || ! grep -qF "\"$name\"" <<<"$out"; }; then
    echo "FAIL: $label: expected a failure naming $name, got rc=$rc:"; echo "$out"; failures=$((failures + 1))
  else
    echo "PASS: $label"
  fi
}

expect fail "a private method" $'class A {\npublic:\n    void run();\nprivate:\n    void _step();\n};' _step
expect fail "private by default in a class" $'class A {\n    int _count() const;\n};' _count
expect fail "a protected method" $'class A {\nprotected:\n    virtual void _paint();\n};' _paint
expect fail "a private slot" $'class A : public QObject {\n    Q_OBJECT\nprivate Q_SLOTS:\n    void _onTick();\n};' _onTick
expect fail "an inline body" $'class A {\nprivate:\n    bool _live() const { return m_on; }\n    bool m_on = false;\n};' _live
expect fail "a coroutine" $'class A {\nprivate:\n    QCoro::Task<void> _load(QString url);\n};' _load
expect fail "a class nested in a struct" $'struct S {\n    class Inner {\n        void _hidden();\n    };\n};' _hidden
expect fail "a head over two lines" $'class A\n    : public B\n{\nprivate:\n    void _step();\n};' _step
expect pass "methods without the underscore" $'class A {\nprivate:\n    void step();\n    int m_count = 0;\n};'
expect pass "a public member of a struct" $'struct S {\n    void _reset();\n};'
expect pass "a public method" $'class A {\npublic:\n    void _legacy();\n};'
expect pass "a call inside an inline body" $'class A {\npublic:\n    int n() const { return _count(m_x); }\nprivate:\n    int m_x = 0;\n};'
expect pass "a free function" $'bool _sameDay(int a, int b);'
expect pass "a comment or a text" $'class A {\nprivate:\n    // _old() went away\n    const char *m_t = "_step()";\n};'
expect pass "after the class closed" $'class A {\nprivate:\n    void step();\n};\nvoid _helper();'
expect pass "an enum class in a class" $'class A {\npublic:\n    enum class Kind { a, b };\n    void _shown();\n};'

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
