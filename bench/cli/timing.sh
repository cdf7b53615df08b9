# shellcheck shell=bash
# Sourced by the command-line benches, so every whole-process figure is taken the one way.
#
#   instructions CMD...          user-space instructions of one run of CMD, the dynamic loader's
#                                included (callgrind; the same to 0.01 % from run to run, so the
#                                figure to compare); "-" without valgrind
#   instructions_in_main CMD...  only those inside main; "-" for a program without the symbol
#                                (a stripped one)
#   time_commands RUNS ROUNDS CMD...
#       Each CMD is one string, split at blanks (no path may hold one). ROUNDS rounds, each runs
#       every CMD RUNS times in a shell loop, the order reversed every other round so a slow
#       phase of a shared machine falls on all of them. Prints, for each CMD in order, the median
#       over the rounds of wall milliseconds per run (date +%s%N around the loop), of CPU
#       milliseconds per run (user + system of the runs, from the shell's `times`), and the
#       range of the rounds' wall figures.

instructions() {
    command -v valgrind >/dev/null || { echo -; return; }
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        awk '/Collected/ { printf "%.2f", $4 / 1e6 }'
}

instructions_in_main() {
    command -v valgrind >/dev/null || { echo -; return; }
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect=main "$@" \
        2>&1 >/dev/null | awk '/Collected/ { if ($4 == 0) print "-"; else printf "%.2f", $4 / 1e6 }'
}

# Seconds of user + system time of every child the shell has waited for, from the output of
# `times` in FILE. `times` must run in the shell itself: a subshell counts its own children only.
_children_cpu() {
    awk 'NR == 2 {
        n = split($0, t, " ")
        s = 0
        for (i = 1; i <= n; i++) { split(t[i], p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
        printf "%.3f", s
    }' "$1"
}

_median() { # of the numbers on standard input
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f", m
    }'
}

time_commands() {
    local runs=$1 rounds=$2
    shift 2
    local commands=("$@") count=$# dir
    dir=$(mktemp -d)
    set -f
    local round k index i start end cpu0 cpu1
    for ((round = 0; round < rounds; round++)); do
        for ((k = 0; k < count; k++)); do
            index=$((round % 2 ? count - 1 - k : k))
            times >"$dir/times"
            cpu0=$(_children_cpu "$dir/times")
            start=$(date +%s%N)
            for ((i = 0; i < runs; i++)); do
                ${commands[index]} >/dev/null 2>&1 || { echo "failed: ${commands[index]}" >&2; set +f; return 1; }
            done
            end=$(date +%s%N)
            times >"$dir/times"
            cpu1=$(_children_cpu "$dir/times")
            awk -v s="$start" -v e="$end" -v n="$runs" 'BEGIN { printf "%.3f\n", (e - s) / 1e6 / n }' \
                >>"$dir/wall.$index"
            awk -v a="$cpu0" -v b="$cpu1" -v n="$runs" 'BEGIN { printf "%.3f\n", (b - a) * 1000 / n }' \
                >>"$dir/cpu.$index"
        done
    done
    set +f
    for ((k = 0; k < count; k++)); do
        echo "$(_median <"$dir/wall.$k") $(_median <"$dir/cpu.$k")" \
            "$(sort -g "$dir/wall.$k" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')"
    done
    rm -rf "$dir"
}
