# Sourced by the end-to-end scripts: a fresh working folder removed on exit, and counted checks.
# A script runs `expect DESCRIPTION COMMAND...` for each check and ends with `report`.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0
failed=0
expect() {  # expect DESCRIPTION COMMAND...: one check, counted
    local what=$1
    shift
    if "$@"; then passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
same() { [ "$1" = "$2" ] || { echo "  got '$1', expected '$2'"; return 1; }; }
listing() { (cd "$1" && ls -A | LC_ALL=C sort | tr '\n' ' '); }
report() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
# asan PROGRAM: the program is built with AddressSanitizer, whose shadow memory needs more
# address space than any `ulimit -v` case allows, so those cases are skipped there.
asan() { ldd "$1" 2>/dev/null | grep -q libasan; }
# wait_for FILE PATTERN: up to 20 s for a line matching PATTERN to appear in FILE.
wait_for() {
    local i
    for ((i = 0; i < 400; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
