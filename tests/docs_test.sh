#!/usr/bin/env bash
# Keeps the README and the manual page true: their listing is the program's real output, the
# install puts the program and its page where they say, and the page renders without a warning.
# Usage: docs_test.sh SOURCE_DIR BUILD_DIR PROGRAM
set -euo pipefail
source_dir=$1 build_dir=$2 program=$3
cd "$source_dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# True when the two files hold the same bytes.
same_bytes() {
    [[ $(od -An -tx1 -v "$1") == "$(od -An -tx1 -v "$2")" ]]
}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The lines after "$ COMMAND" up to the end of its fenced block, each with its newline.
readme_output_of() {
    awk -v command="\$ $1" '
        $0 == command { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' README.md
}

command='./build/diff -y examples/old.txt examples/new.txt'
"$program" -y examples/old.txt examples/new.txt >"$scratch/listing"
readme_output_of "$command" >"$scratch/readme"
same_bytes "$scratch/listing" "$scratch/readme" || fail "README's transcript of '$command' is not the program's output"
build_command='cmake -S . -B build && cmake --build build --parallel'
grep -qFx "$build_command && $command" README.md || fail "README lacks the run command '$command'"

# The page's example listing, with the roff escapes taken off.
awk '/^\$ diff\\-velk \\-y examples/ { want = 1 } want && /^\.nf$/ { inside = 1; next }
     inside && /^\.fi$/ { exit } inside { print }' doc/diff-velk.1 |
    sed -e 's/^\\&//' -e 's/\\e/\\/g' >"$scratch/page"
same_bytes "$scratch/listing" "$scratch/page" || fail "the manual page's example listing is not the program's output"

test_command="$build_command && ctest --test-dir build --output-on-failure"
grep -qFx "$test_command" README.md || fail "README lacks the test command '$test_command'"
grep -qFx "$test_command" .ci/run || fail "CI does not run the README's test command"

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
installed=$scratch/prefix/bin/diff-velk
[[ -x $installed ]] || fail "no bin/diff-velk after install"
[[ ! -e $scratch/prefix/bin/diff ]] || fail "install put a plain diff on the PATH"
[[ -f $scratch/prefix/share/man/man1/diff-velk.1 ]] || fail "no share/man/man1/diff-velk.1 after install"
if [[ -x $installed ]]; then
    "$installed" -y examples/old.txt examples/new.txt >"$scratch/installed"
    same_bytes "$scratch/listing" "$scratch/installed" || fail "the installed program prints another listing"
fi

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww doc/diff-velk.1 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "groff warns about the manual page: $warnings"
fi

((failures == 0)) && echo "docs: all checks passed"
exit $((failures > 0))
