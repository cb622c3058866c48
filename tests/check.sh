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
