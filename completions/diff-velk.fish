# fish completion for diff-velk: its options in short and long form, file names for the operands.

complete -c diff-velk -s v -l version -d 'Print the version screen and exit'
complete -c diff-velk -s q -l brief -d 'Say when the current paragraphs differ'
complete -c diff-velk -s i -l ignore-case -d 'Ignore case (no effect yet)'
complete -c diff-velk -s s -l report-identical-files -d 'Say when the current paragraphs are equal'
complete -c diff-velk -l normal -d 'Choose the normal style'
complete -c diff-velk -s y -l side-by-side -d 'Print the side-by-side listing'
complete -c diff-velk -l left-column -d 'A side-by-side style'
complete -c diff-velk -l suppress-common-lines -d 'Suppress common lines (no effect yet)'
complete -c diff-velk -s c -l context -d 'Choose the context style'
complete -c diff-velk -s u -l unified -d 'Choose the unified style'
complete -c diff-velk -s h -l help -d 'Help (no effect yet)'
