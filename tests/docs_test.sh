#!/usr/bin/env bash
# Keeps the README and the manual page true: their listing is the program's real output, the
# install puts the program, its page, its completions, license and changelog where they say, the
# page carries the version the program prints and renders without a warning.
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

# Runs a command for at most 20 s, with what it writes to files capped at 64 MiB (ulimit -f counts
# KiB), so that a broken build fails here instead of hanging or filling the disk.
bounded() {
    local status=0
    (ulimit -f 65536 && exec timeout -k 5 20 "$@") || status=$?
    ((status == 0)) ||
        echo "FAIL: '$*' ended with status $status (124 or 137: still running after 20 s)" >&2
    return "$status"
}

# The lines after "$ COMMAND" up to the end of its fenced block, each with its newline.
readme_output_of() {
    awk -v command="\$ $1" '
        $0 == command { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' README.md
}

command='./build/diff -y examples/old.txt examples/new.txt'
bounded "$program" -y examples/old.txt examples/new.txt >"$scratch/listing"
readme_output_of "$command" >"$scratch/readme"
same_bytes "$scratch/listing" "$scratch/readme" || fail "README's transcript of '$command' is not the program's output"
# Both commands build with one job per core; the run command builds only the program.
build_command='cmake -S . -B build && cmake --build build --parallel "$(nproc)"'
grep -qFx "$build_command --target diff && $command" README.md || fail "README lacks the run command '$command'"

# The page as configured into the build folder, with the version filled in.
page=$build_dir/diff-velk.1

# The page's example listing, with the roff escapes taken off.
awk '/^\$ diff\\-velk \\-y examples/ { want = 1 } want && /^\.nf$/ { inside = 1; next }
     inside && /^\.fi$/ { exit } inside { print }' "$page" |
    sed -e 's/^\\&//' -e 's/\\e/\\/g' >"$scratch/page"
same_bytes "$scratch/listing" "$scratch/page" || fail "the manual page's example listing is not the program's output"

test_command="$build_command && ctest --test-dir build --output-on-failure --no-tests=error --parallel \"\$(nproc)\""
grep -qFx "$test_command" README.md || fail "README lacks the test command '$test_command'"
# CI's commands, with their indentation taken off.
sed 's/^ *//' .ci/run >"$scratch/ci"
grep -qFx "$test_command" "$scratch/ci" || fail "CI does not run the README's test command"
package_command='cpack --config build/CPackConfig.cmake -B build/packages'
grep -qFx "$package_command" README.md || fail "README lacks the package command '$package_command'"
grep -qFx "$package_command" "$scratch/ci" || fail "CI does not run the README's package command"
uninstall_command='cmake --build build --target uninstall'
grep -qFx "$uninstall_command" README.md || fail "README lacks the uninstall command '$uninstall_command'"
grep -qFx "$uninstall_command" "$scratch/ci" || fail "CI does not run the README's uninstall command"

# The install rewrites the build's install_manifest.txt and the list the uninstall target removes:
# keep the ones of the user's own install.
manifests=(install_manifest.txt install_manifest_diff-velk.txt)
for manifest in "${manifests[@]}"; do
    [[ ! -f $build_dir/$manifest ]] || cp "$build_dir/$manifest" "$scratch/$manifest"
done
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
for manifest in "${manifests[@]}"; do
    if [[ -f $scratch/$manifest ]]; then
        cp "$scratch/$manifest" "$build_dir/$manifest"
    else
        rm -f "$build_dir/$manifest"
    fi
done
installed=$scratch/prefix/bin/diff-velk
[[ -x $installed ]] || fail "no bin/diff-velk after install"
[[ ! -e $scratch/prefix/bin/diff ]] || fail "install put a plain diff on the PATH"
for file in share/man/man1/diff-velk.1.gz share/doc/diff-velk/LICENSE share/doc/diff-velk/changelog.gz \
    share/bash-completion/completions/diff-velk share/zsh/site-functions/_diff-velk \
    share/fish/vendor_completions.d/diff-velk.fish; do
    [[ -f $scratch/prefix/$file ]] || fail "no $file after install"
done
if [[ -f $scratch/prefix/share/man/man1/diff-velk.1.gz ]]; then
    gzip -dc "$scratch/prefix/share/man/man1/diff-velk.1.gz" >"$scratch/installed-page"
    same_bytes "$page" "$scratch/installed-page" || fail "the installed manual page is not the configured one"
fi
if [[ -x $installed ]]; then
    bounded "$installed" -y examples/old.txt examples/new.txt >"$scratch/installed"
    same_bytes "$scratch/listing" "$scratch/installed" || fail "the installed program prints another listing"
fi

# The version: the program's version line, the page's header and the changelog's newest entry all
# come from the project's version.
version_line=$(bounded "$program" -v | head -c 65536 | sed -n 10p)
version_line=${version_line%% | *}
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[[ $version_line == "v${project_version%.*} alpha" ]] ||
    fail "the version screen says '$version_line', the project's version is '$project_version'"
header=$(grep -m1 '^\.TH ' "$page")
[[ $header == *" \"diff\\-velk $version_line\" "* ]] ||
    fail "the manual page's header does not carry the version line '$version_line'"
grep -q "@" "$page" && fail "the manual page holds an unfilled @placeholder@"
[[ $(grep -m1 '^## ' CHANGELOG.md) == "## $project_version "* ]] ||
    fail "CHANGELOG.md's newest entry is not $project_version"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' '"REPORTING BUGS"' AUTHORS '"SEE ALSO"'; do
    grep -qFx ".SH $section" "$page" || fail "the manual page has no section $section"
done

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "groff warns about the manual page: $warnings"
fi

((failures == 0)) && echo "docs: all checks passed"
exit $((failures > 0))
