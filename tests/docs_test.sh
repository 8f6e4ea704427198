#!/usr/bin/env bash
# Keeps the README, the guides and the manual page true: their transcripts are the program's real
# output, the install puts the program, its page, its completions, license and changelog where they
# say, the page carries the release number and renders without a warning in 80 columns, and every
# limit they state is the one the sources define.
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

bounded "$program" -y examples/old.txt examples/new.txt >"$scratch/listing"

# The program on the PATH under its installed name, for the transcripts.
mkdir "$scratch/bin"
ln -s "$(realpath "$program")" "$scratch/bin/diff-velk"

# Checks a transcript (file $2, named $1): its lines that begin with "$ " are commands, the others
# what they print. The commands run in turn, in the folder $3, and must print exactly those lines.
check_transcript() {
    local name=$1 transcript=$2 folder=$3
    sed -n 's/^\$ //p' "$transcript" >"$scratch/commands"
    grep -v '^\$ ' "$transcript" >"$scratch/expected" || true
    (cd "$folder" && PATH=$scratch/bin:$PATH bounded bash "$scratch/commands") >"$scratch/printed" ||
        fail "$name: a command failed"
    same_bytes "$scratch/printed" "$scratch/expected" || {
        fail "$name is not what its commands print:"
        od -c "$scratch/printed" | head -n 40
    }
}

# The README's transcripts: its ```text blocks that begin with a command, run in the source tree.
awk -v dir="$scratch" '
    /^```text$/ { block++; file = dir "/readme-" block; inside = 1; first = 1; next }
    inside && /^```/ { inside = 0; close(file); next }
    inside && first && !/^\$ / { inside = 0; next }
    inside { first = 0; print > file }' README.md
readme_blocks=("$scratch"/readme-*)
[[ -e ${readme_blocks[0]} ]] || fail "README.md shows no transcript"
for block in "${readme_blocks[@]}"; do
    [[ -e $block ]] && check_transcript "README.md's transcript of '$(sed -n '1s/^\$ //p' "$block")'" "$block" "$source_dir"
done
grep -qFx '$ diff-velk -y examples/old.txt examples/new.txt' README.md ||
    fail "README.md does not show the example as diff-velk -y examples/old.txt examples/new.txt"
# Both commands build with one job per core; the run command builds only the program.
command='./build/diff -y examples/old.txt examples/new.txt'
build_command='cmake -S . -B build && cmake --build build --parallel "$(nproc)"'
grep -qFx "$build_command --target diff && $command" README.md || fail "README lacks the run command '$command'"

# The page as configured into the build folder, with the version filled in.
page=$build_dir/diff-velk.1

# The page's transcripts: the blocks of its EXAMPLES section that begin with a command, with the
# roff escapes taken off, run in a folder of their own.
awk -v dir="$scratch" '
    /^\.SH / { examples = ($0 == ".SH EXAMPLES") }
    examples && /^\.nf$/ { block++; file = dir "/page-" block; inside = 1; first = 1; next }
    inside && /^\.fi$/ { inside = 0; close(file); next }
    inside && first && !/^\$ / { inside = 0; next }
    inside { first = 0; print > file }' "$page"
page_blocks=("$scratch"/page-*)
[[ -e ${page_blocks[0]} ]] || fail "the manual page's EXAMPLES show no transcript"
mkdir "$scratch/examples"
for block in "${page_blocks[@]}"; do
    [[ -e $block ]] || continue
    sed -i -e 's/^\\&//' -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g' "$block"
    check_transcript "the manual page's transcript of '$(sed -n '1s/^\$ //p' "$block")'" "$block" "$scratch/examples"
done

# The README's one package line, which CI reads too, brings man, which renders the page below.
package_line='sudo apt-get update && sudo apt-get install '
package_lines=$(grep -cF -- "$package_line" README.md || true)
((package_lines == 1)) || fail "README.md has $package_lines lines with '$package_line', not one"
grep -qE "^$package_line([^ ]+ )*man-db( |$)" README.md || fail "README.md's package line does not install man-db"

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

# The version: the program's version line and the page's mention of it, the page's footer, the
# README's mention of the line and the changelog's newest entry all come from the project's version.
version_line=$(bounded "$program" -v | head -c 65536 | sed -n 10p)
version_line=${version_line%% | *}
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[[ $version_line == "v${project_version%.*} alpha" ]] ||
    fail "the version screen says '$version_line', the project's version is '$project_version'"
header=$(grep -m1 '^\.TH ' "$page")
[[ $header == *" \"diff\\-velk $project_version\" "* ]] ||
    fail "the manual page's footer does not carry the release number $project_version: $header"
grep -qF "\"$version_line\"" "$page" || fail "the manual page does not name the version line '$version_line'"
grep -qF "\`$version_line\`" README.md || fail "README.md does not name the version line '$version_line'"
grep -q "@" "$page" && fail "the manual page holds an unfilled @placeholder@"
[[ $(grep -m1 '^## ' CHANGELOG.md) == "## $project_version "* ]] ||
    fail "CHANGELOG.md's newest entry is not $project_version"

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS '"EXIT STATUS"' EXAMPLES NOTES '"REPORTING BUGS"' AUTHORS '"SEE ALSO"')
for section in "${sections[@]}"; do
    grep -qFx ".SH $section" "$page" || fail "the manual page has no section $section"
done
# The sections a reader looks for first come first, in this order.
order=$(grep -E '^\.SH (NAME|SYNOPSIS|DESCRIPTION|OPTIONS|"EXIT STATUS"|EXAMPLES|NOTES)$' "$page" | tr '\n' ' ')
[[ $order == ".SH NAME .SH SYNOPSIS .SH DESCRIPTION .SH OPTIONS .SH \"EXIT STATUS\" .SH EXAMPLES .SH NOTES " ]] ||
    fail "the manual page's sections come in the order $order"

# The page as man shows it in 80 columns (groff's, where man is missing, in man's line length):
# OPTIONS within the first screenful of 80 lines, and no line wider than the terminal.
if command -v man >/dev/null; then
    LC_ALL=C MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man -l "$page" 2>/dev/null >"$scratch/rendered"
elif command -v groff >/dev/null; then
    LC_ALL=C groff -man -Tascii -rLL=78n -P-cbu "$page" 2>/dev/null >"$scratch/rendered"
fi
if [[ -s $scratch/rendered ]]; then
    options_line=$(grep -n -m1 '^OPTIONS$' "$scratch/rendered" | cut -d: -f1)
    ((${options_line:-999} <= 80)) || fail "the manual page shows OPTIONS at line ${options_line:-none} in 80 columns"
    widest=$(wc -L <"$scratch/rendered")
    ((widest <= 80)) || fail "the manual page has a line $widest columns wide in 80 columns"
else
    fail "neither man nor groff renders the manual page (on Debian, install man-db)"
fi

# Every limit that a page states is the sources' own. The sources define each limit as a constexpr
# integer, by name, most in src/size_limits.h as "name = tiny_limits ? TINY : REAL"; a page marks
# each line that states one with the names, or an expression of them, that give what it states:
# "<!-- limit: NAME ... -->" on the line in Markdown, a line '.\" limit: NAME ...' before it in the
# manual page, "tiny:" for a value of the tiny limits. A line may say instead that its figures are
# "measured", or "given" (set by a command or a tool, not by the program). Each marked value must
# appear on its line, and in the swept pages every size or time on a line must be one that its mark
# accounts for, so that no limit is stated without a mark.
marked_pages=(README.md CONTRIBUTING.md bench/README.md doc/diff-velk.1.in)
swept_pages=(README.md CONTRIBUTING.md doc/diff-velk.1.in)

# The constants: each name with its expression in a real build and in a tiny one, after the C++
# that bash's arithmetic does not take (casts, digit separators, integer suffixes) is taken off.
# A name defined twice takes its definition in src/size_limits.h, read last.
declare -A real_expression tiny_expression
while IFS=$'\t' read -r name expression; do
    expression=$(sed -E -e 's/std::[A-Za-z0-9_]+\{([^{}]*)\}/(\1)/g' -e 's/static_cast<[^>]*>//g' \
        -e "s/([0-9])'([0-9])/\1\2/g" -e "s/([0-9])'([0-9])/\1\2/g" -e 's/\b([0-9]+)[uUlL]+\b/\1/g' <<<"$expression")
    [[ $expression =~ ^[][A-Za-z0-9_\ ()+*/%\<\>\&\|^~?:-]+$ ]] || continue
    if [[ $expression =~ ^tiny_limits\ *\?\ *([^:]*[^:\ ])\ *:\ *(.+)$ ]]; then
        tiny_expression[$name]=${BASH_REMATCH[1]}
        real_expression[$name]=${BASH_REMATCH[2]}
    else
        tiny_expression[$name]=$expression
        real_expression[$name]=$expression
    fi
done < <(awk '
    # A constexpr definition, over as many lines as it takes up to its ";": its name and its value.
    function emit(text,   name, value) {
        if (!match(text, /[A-Za-z_][A-Za-z0-9_]*[ \t]*=[^=]/))
            return
        name = substr(text, RSTART, RLENGTH)
        sub(/[ \t]*=.*$/, "", name)
        value = substr(text, RSTART + RLENGTH - 1)
        sub(/;.*$/, "", value)
        gsub(/^[ \t]+|[ \t]+$/, "", value)
        print name "\t" value
    }
    !collecting && /^[ \t]*((static|inline)[ \t]+)*constexpr[ \t]/ { collecting = 1; text = "" }
    collecting { text = text " " $0; if (index($0, ";")) { collecting = 0; emit(text) } }' \
    $(ls src/*.h src/*.cpp | grep -vx src/size_limits.h) src/size_limits.h)

# The names in an expression, one a line.
names_in() { grep -oE '\b[A-Za-z_][A-Za-z0-9_]*' <<<"$1" || true; }
# An expression with each name prefixed, as a bash variable of the build $1 ("real" or "tiny").
prefixed() { sed -E "s/\b([A-Za-z_][A-Za-z0-9_]*)/limit_${1}__\1/g" <<<"$2"; }
# Only constants whose names are all constants in turn have a value; those go, until none is left
# to go. Each becomes a variable holding its expression, which bash evaluates as such when it is
# used, so that a constant may be defined from others.
changed=1
while ((changed)); do
    changed=0
    for name in "${!real_expression[@]}"; do
        for used in $(names_in "${real_expression[$name]} ${tiny_expression[$name]}"); do
            [[ -v real_expression[$used] ]] && continue
            unset "real_expression[$name]" "tiny_expression[$name]"
            changed=1
            break
        done
    done
done
for name in "${!real_expression[@]}"; do
    printf -v "limit_real__$name" '%s' "$(prefixed real "${real_expression[$name]}")"
    printf -v "limit_tiny__$name" '%s' "$(prefixed tiny "${tiny_expression[$name]}")"
done
((${#real_expression[@]} >= 10)) || fail "found only ${#real_expression[@]} limits in src/"

# The value of an expression of constants in the build $1, or a failure when it names anything else.
limit_value() {
    local build=$1 expression=$2 used
    for used in $(names_in "$expression"); do
        [[ -v real_expression[$used] ]] || return 1
    done
    (echo $(($(prefixed "$build" "$expression")))) 2>/dev/null
}

# A number with a comma between each three digits, as the pages write them.
with_commas() { sed -E ':a; s/^([0-9]+)([0-9]{3})/\1,\2/; ta' <<<"$1"; }
# The ways a page may state the value $1, one a line, the plainest first: a time when the expression
# $2 is of one, a size in its largest whole binary unit, a number, a size in bytes or characters,
# and a word for a small count.
renderings() {
    local value=$1 expression=$2 shift_bits units=(bytes KiB MiB GiB TiB PiB) i
    local words=(zero one two three four five six seven eight nine ten eleven twelve)
    if [[ $expression =~ _ms($|[^A-Za-z0-9_]) ]]; then
        echo "$value ms"
        ((value % 1000 == 0)) && echo "$((value / 1000)) s"
    elif [[ $expression =~ _ns($|[^A-Za-z0-9_]) ]]; then
        ((value % 1000000000 == 0)) && printf '%s\n' "$((value / 1000000000)) s" "$((value / 1000000000)) seconds"
        ((value % 1000000 == 0)) && echo "$((value / 1000000)) ms"
    fi
    for ((i = 5; i >= 1; i--)); do
        shift_bits=$((10 * i))
        if ((value >= 1 << shift_bits && value % (1 << shift_bits) == 0)); then
            echo "$(with_commas $((value >> shift_bits))) ${units[i]}"
            break
        fi
    done
    printf '%s\n' "$(with_commas "$value")" "$value" "$(with_commas "$value") bytes" \
        "$(with_commas "$value") characters"
    ((value >= 0 && value <= 12)) && echo "${words[value]}"
    true
}
# True when the line $1 holds the text $2 as a whole figure, not as part of a longer number.
states() {
    [[ $1 =~ (^|[^0-9A-Za-z_.,])"$2"([^0-9A-Za-z_,]|,[^0-9]|$) ]]
}
# The sizes and times a line states, one a line.
figures_in() {
    grep -oE '(^|[^0-9A-Za-z_.,])[0-9][0-9,]*(\.[0-9]+)? ?(PiB|TiB|GiB|MiB|KiB|kB|KB|MB|GB|TB|bytes?|ms|s|seconds?|minutes?|hours?|characters)\b' <<<"$1" |
        sed -E 's/^[^0-9]//' || true
}

# Checks one line ($3, line $2 of page $1) against its mark ($4, the text after "<!--" or '.\"').
check_marked_line() {
    local page=$1 number=$2 line=$3 mark=$4 parts part kind expressions expression value found
    local rendering figure allowed=() loose=0 build
    IFS=';' read -ra parts <<<"$mark"
    for part in "${parts[@]}"; do
        read -r kind expressions <<<"$part"
        case $kind in
        limit: | tiny:)
            build=real
            [[ $kind == tiny: ]] && build=tiny
            for expression in $expressions; do
                if ! value=$(limit_value "$build" "$expression"); then
                    fail "$page:$number: '$expression' is no limit of the sources (renamed or gone?)"
                    continue
                fi
                found=0
                while read -r rendering; do
                    allowed+=("$rendering")
                    states "$line" "$rendering" && found=1
                done < <(renderings "$value" "$expression")
                ((found)) || fail "$page:$number: the sources' $expression is $(renderings "$value" "$expression" | head -1) in the $build build, which the line does not state: $line"
            done
            ;;
        measured | given) loose=1 ;;
        *) fail "$page:$number: a mark of an unknown kind: '$part'" ;;
        esac
    done
    ((loose)) && return
    while read -r figure; do
        [[ -z $figure ]] && continue
        for rendering in "${allowed[@]}"; do
            [[ $figure == "$rendering" ]] && continue 2
        done
        fail "$page:$number: states $figure, which its mark does not account for: $line"
    done < <(figures_in "$line")
}

for page in "${marked_pages[@]}"; do
    [[ -f $page ]] || { fail "no $page"; continue; }
    swept=0
    for name in "${swept_pages[@]}"; do [[ $page == "$name" ]] && swept=1; done
    number=0 pending=
    # A mark in backticks is an example of one, not a mark.
    markdown_mark='(^|[^`])<!-- *((limit|tiny|measured|given)([^>]*[^ >-])?) *-->'
    roff_mark='^\.\\" *((limit|tiny|measured|given).*)$'
    while IFS= read -r line || [[ -n $line ]]; do
        number=$((number + 1))
        mark=
        if [[ $page == *.md ]]; then
            [[ $line =~ $markdown_mark ]] && mark=${BASH_REMATCH[2]}
        else
            # In the manual a mark is a comment line of its own, for the line after it.
            if [[ $line =~ $roff_mark ]]; then
                pending=${BASH_REMATCH[1]}
                continue
            fi
            [[ $line == '.\"'* ]] && continue
            mark=$pending pending=
            # A space that no line may break at, between a figure and its unit, is a space.
            line=${line//'\~'/ }
            line=${line//'\ '/ }
        fi
        if [[ -n $mark ]]; then
            check_marked_line "$page" "$number" "$line" "$mark"
        elif ((swept)); then
            while read -r figure; do
                [[ -n $figure ]] && fail "$page:$number: states $figure with no mark of where it comes from: $line"
            done < <(figures_in "$line")
        fi
    done <"$page"
done

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "groff warns about the manual page: $warnings"
fi

((failures == 0)) && echo "docs: all checks passed"
exit $((failures > 0))
