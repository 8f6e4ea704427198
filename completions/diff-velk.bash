# bash completion for diff-velk: its options in short and long form, file names for the operands.

_diff_velk() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        local options='-v --version -q --brief -i --ignore-case -s --report-identical-files
            --normal -y --side-by-side --left-column --suppress-common-lines -c --context
            -u --unified -h --help'
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    # Options and operands come in any order, so every other word is a file name.
    if declare -F _filedir >/dev/null; then
        _filedir
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _diff_velk diff-velk
