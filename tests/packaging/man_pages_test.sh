#!/usr/bin/env bash
# The documentation as shipped matches the product:
# - each man page renders without a groff or man warning;
# - each names every environment variable its program reads (found in the sources it is built
#   from), and quillmark-cli(1) keeps every option and every environment variable apart from its
#   words, lists each variable once and holds no version banner;
# - README.md's usb-bench table lists exactly the options of usb-bench --help, and its table of
#   folders every folder of the tree.
#   man_pages_test.sh SOURCE_DIR QUILLMARK_CLI_1_GZ QUILLMARK_1 [USB_BENCH]
set -euo pipefail
src=${1:?source folder}
cli_page=${2:?quillmark-cli.1.gz}
app_page=${3:?Quillmark.1}
usb_bench=${4:-}
export LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING=
fail=0
say() { echo "FAIL: $*"; fail=1; }

render() { # page -> plain text on stdout; warnings fail
    local warnings
    warnings=$( { man --warnings -l "$1" | col -b >"$work/page.txt"; } 2>&1)
    [ -z "$warnings" ] || say "$1 renders with warnings: $warnings"
    # Words hyphenated at a line's end are joined again.
    sed -e ':a' -e '/-$/{N;s/-\n *//;ba' -e '}' "$work/page.txt"
}

variables() { # source folders -> every environment variable they read (the Windows files' are
    # Windows' own, for the Windows pages)
    (cd "$src" && grep -rhoE '(getenv|env)\("[A-Z_]+"\)|"(QUILL|ORVEL)_[A-Z_]+"' \
        --include='*.cpp' --include='*.h' --exclude='*_windows.cpp' "$@") | grep -oE '[A-Z][A-Z_]+' | grep -vxE 'QUILL_[A-Z]*_H|getenv|env' | sort -u
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library=(base config records runs sequences platform sim core)

cli_text=$(render "$cli_page")
app_text=$(render "$app_page")
for v in $(variables cli "${library[@]}"); do
    grep -q -- "$v" <<<"$cli_text" || say "quillmark-cli(1) does not name $v"
done
for v in $(variables app "${library[@]}"); do
    grep -q -- "$v" <<<"$app_text" || say "Quillmark(1) does not name $v"
done
# help2man makes a paragraph of an option whose words follow it after one blank only.
if grep -nE '^ {7}--[a-z-]+(, -[a-z])?( [^ ]+)? [a-z]+ [a-z]' <<<"$cli_text"; then
    say "quillmark-cli(1) runs an option into its words (above)"
fi
grep -q 'Quillmark-outbox.db' <<<"$cli_text" || say "quillmark-cli(1) misspells Quillmark-outbox.db"
environment=$(sed -n '/^ENVIRONMENT/,/^[A-Z]/p' <<<"$cli_text")
# The same holds for a variable: one blank after it runs it, and the entries after it, into the
# words of the entry before. An entry's names start its line; anywhere else a name is run in.
words=$(sed -E 's/^ {7}[A-Z][A-Z0-9_]*(, [A-Z][A-Z0-9_]*)*(, \.\.\.)?//' <<<"$environment" | sed 1d)
if grep -nwE '[A-Z][A-Z0-9]*_[A-Z0-9_]+' <<<"$words" ||
    grep -nwF "$(variables cli "${library[@]}")" <<<"$words"; then
    say "quillmark-cli(1) runs an environment variable into another's words (above)"
fi
twice=$(grep -oE '^ {7}[A-Z][A-Z0-9_]*(, [A-Z][A-Z0-9_]*)*' <<<"$environment" | sed 's/^ *//' |
        sort | uniq -d | tr '\n' ' ')
[ -z "$twice" ] || say "quillmark-cli(1) lists under ENVIRONMENT more than once: $twice"
if grep -nE 'Release|library Orvel|program Orvel' <<<"$environment"; then
    say "quillmark-cli(1) shows the version banner under ENVIRONMENT"
fi
grep -q '<prefix>' <<<"$app_text" && say "Quillmark(1) shows <prefix>"
if [ -d "$src/station" ]; then
    station_text=$(render "$src/packaging/quillmark-station.1")
    for v in $(variables station "${library[@]}"); do
        grep -q -- "$v" <<<"$station_text" || say "quillmark-station(1) does not name $v"
    done
fi

# README.md's table of folders has a row for each folder of the tree (a build folder is none).
folders=$(cd "$src" && for d in */; do [ -e "$d/CMakeCache.txt" ] || echo "$d"; done | sort)
rows=$(sed -n '/^| Folder | What |/,/^$/p' "$src/README.md" | cut -d'|' -f2 | grep -oE '`[a-z0-9_-]+/`' |
       tr -d '`' | sort -u)
[ "$folders" = "$rows" ] ||
    say "README.md's table of folders and the tree differ: $(diff <(echo "$rows") <(echo "$folders") | grep '^[<>]' | tr '\n' ' ')"

if [ -n "$usb_bench" ]; then
    help=$("$usb_bench" --help | grep -oE '^  --[a-z-]+' | tr -d ' ' | sort -u)
    table=$(sed -n '/^| Option | Meaning |/,/^$/p' "$src/README.md" | grep -oE '^\| `--[a-z-]+' |
            tr -d '|` ' | sort -u)
    [ "$help" = "$table" ] ||
        say "README.md's usb-bench table and usb-bench --help differ: $(diff <(echo "$table") <(echo "$help") | grep '^[<>]' | tr '\n' ' ')"
fi
exit $fail
