#!/usr/bin/env bash
# foreman against what a user would otherwise run, side by side on inputs
# generated the same way every time:
#   P     tr -cs A-Za-z '\n' | tr A-Z a-z | sort | uniq -c | sort -rn  (LC_ALL=C)
#   S     bench/single_count: one process, a hash map, the same table as ours
#   F(W)  foreman --chunk-size 1048576 --quiet, W = 1, 2, 4 running workers
#   D(W)  foreman --quiet with the default 20-byte window, W = 1, 4, on 1 MB
#   R(W)  a bare ZeroMQ request/reply loop: the same ports and concurrency,
#         20-byte payloads, a trivial replier (bench/rr_bench)
# and, on 1 GB, how the count scales with the cores:
#   O     bench/fast_count: one thread, one pass, a flat table (same table as S)
#   F(W)  and Fs(W): foreman --chunk-size 1048576 --quiet, without and with
#         --stream, W = 1, 2, 4, 8 and nproc-1 workers
#   M(W)  bench/multi_count: O's count in W threads of one process, a slice
#         of the file each, the tables merged at the end
# then foreman's peak memory streaming a 4 GB input generated for it and
# deleted after.
# Each figure is the median of RUNS runs (default 3), CPU seconds too (user
# and system; foreman's own, its workers' summed). Every table must equal
# S's byte for byte, or the script stops. Writes docs/bench.csv and
# docs/scale.csv and draws docs/throughput.png and docs/scale.png (gnuplot).
#   bash bench/compare.sh            RUNS=5 bash bench/compare.sh
#   ONLY=scale bash bench/compare.sh (the 1 GB part alone)
#   SCALE_BYTES=50000000 ONLY=scale bash bench/compare.sh
#         (a quick try of that part: 50 MB in place of 1 GB, 4 x 50 MB in
#         place of 4 GB; the CSV and charts are written all the same)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
bash "$root/scripts/setup" >/dev/null

need=()
[ -x /usr/bin/time ] || need+=(time)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
if ((${#need[@]})); then
    if [ "$(id -u)" -eq 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    else
        echo "compare: needs: sudo apt-get install -y ${need[*]}" >&2
        exit 1
    fi
fi

bin=$root/build
TALLYMAN=$bin/tallyman
# shellcheck source=../scripts/workers.sh
source "$root/scripts/workers.sh"
tmp=$(mktemp -d)
replier=
cleanup() {
    stop_workers
    if [ -n "$replier" ]; then kill "$replier" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
export WORKER_RSS_DIR=$tmp

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" >&2

csv=$root/docs/bench.csv
mkdir -p "$root/docs"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# run_timed OUT CMD...: runs CMD with stdout to OUT under GNU time; appends
# "seconds peak-KiB user-seconds system-seconds" to $tmp/times.
run_timed() {
    local out=$1
    shift
    /usr/bin/time -f '%e %M %U %S' -o "$tmp/one.time" "$@" > "$out"
    cat "$tmp/one.time" >> "$tmp/times"
}

# The workers of the run just done (their worker*.time files, see
# scripts/workers.sh): appends "peak-KiB cpu-seconds" to $tmp/workers,
# the largest worker's peak and the CPU of all of them.
worker_times() {
    cat "$tmp"/worker*.time | awk '{ if ($1 > peak) peak = $1; cpu += $2 + $3 } END { print peak, cpu }' >> "$tmp/workers"
    rm -f "$tmp"/worker*.time
}

header="input,what,workers,seconds,mb_per_s,peak_mb,worker_peak_mb,requests,us_per_request,cpu_s_per_gb,workers_cpu_s_per_gb"

# record INPUT WHAT WORKERS [REQUESTS]: the medians of $tmp/times (and of
# $tmp/workers, if foreman ran), into the CSV.
record() {
    local input=$1 what=$2 workers=$3 requests=${4:-} bytes seconds peak cpu worker_peak='' worker_cpu='' us=''
    bytes=$(stat -c %s "$tmp/$input")
    seconds=$(cut -d' ' -f1 "$tmp/times" | median)
    peak=$(cut -d' ' -f2 "$tmp/times" | sort -n | tail -1)
    cpu=$(awk '{ print $3 + $4 }' "$tmp/times" | median)
    if [ -s "$tmp/workers" ]; then
        worker_peak=$(cut -d' ' -f1 "$tmp/workers" | sort -n | tail -1)
        worker_cpu=$(cut -d' ' -f2 "$tmp/workers" | median)
    fi
    if [ -n "$requests" ]; then us=$(awk -v s="$seconds" -v n="$requests" 'BEGIN { printf "%.2f", s / n * 1e6 }'); fi
    # GNU time sees the pipeline's shell, not its sort: no figure beats a wrong one.
    if [ "$what" = P ]; then peak=; fi
    awk -v OFS=, -v i="$input" -v w="$what" -v k="$workers" -v s="$seconds" -v b="$bytes" -v p="$peak" \
        -v q="$worker_peak" -v n="$requests" -v u="$us" -v c="$cpu" -v wc="$worker_cpu" 'BEGIN {
            print i, w, k, s, sprintf("%.1f", s > 0 ? b / s / 1e6 : 0), (p == "" ? "" : sprintf("%.1f", p / 1024)),
                  (q == "" ? "" : sprintf("%.1f", q / 1024)), n, u, sprintf("%.2f", b > 0 ? c / b * 1e9 : 0),
                  (wc == "" ? "" : sprintf("%.2f", b > 0 ? wc / b * 1e9 : 0)) }' >> "$csv"
    rm -f "$tmp/times" "$tmp/workers"
}

pipeline() {
    LC_ALL=C tr -cs A-Za-z '\n' < "$1" | LC_ALL=C tr A-Z a-z | LC_ALL=C sort | uniq -c | LC_ALL=C sort -rn
}
export -f pipeline

# foreman_run OUT OPTIONS FILE W: one run against W freshly started workers,
# which the run itself shuts down.
foreman_run() {
    local out=$1 options=$2 file=$3 workers=$4
    rm -f "$tmp"/worker*.time
    start_workers "$workers"
    # shellcheck disable=SC2086
    run_timed "$out" "$bin/foreman" --quiet $options "$file" "${WORKER_PORTS[@]}"
    wait_workers
    worker_times
}

if [ "${ONLY:-}" != scale ]; then
echo "generating inputs..." >&2
"$bin/bench/gen_text" 100000000 1 > "$tmp/zipf-100MB"
"$bin/bench/gen_text" 200000000 2 > "$tmp/zipf-200MB"
"$bin/bench/gen_text" --prose 4000000 "$root/samples/sample.txt" > "$tmp/prose-4MB"
"$bin/bench/gen_text" 1000000 3 > "$tmp/zipf-1MB"
echo "$header" > "$csv"

for input in zipf-100MB zipf-200MB prose-4MB; do
    file=$tmp/$input
    echo "$input: P" >&2
    for ((r = 0; r < runs; r++)); do run_timed "$tmp/p.out" bash -c 'pipeline "$1"' _ "$file"; done
    record "$input" P 0
    echo "$input: S" >&2
    for ((r = 0; r < runs; r++)); do run_timed "$tmp/s.csv" "$bin/bench/single_count" "$file"; done
    record "$input" S 0
    for workers in 1 2 4; do
        echo "$input: F($workers)" >&2
        for ((r = 0; r < runs; r++)); do
            foreman_run "$tmp/f.csv" "--chunk-size 1048576" "$file" "$workers"
            if ! cmp -s "$tmp/f.csv" "$tmp/s.csv"; then
                echo "compare: foreman's table for $input with $workers workers differs from single_count's" >&2
                exit 1
            fi
        done
        record "$input" F "$workers"
    done
done

# The default window: every chunk is one request; count them in a run
# that is not timed, as the progress lines cost time themselves.
file=$tmp/zipf-1MB
"$bin/bench/single_count" "$file" > "$tmp/s.csv"
for workers in 1 4; do
    echo "zipf-1MB: D($workers)" >&2
    start_workers "$workers"
    requests=$("$bin/foreman" "$file" "${WORKER_PORTS[@]}" 2>&1 >/dev/null | grep -c '^\[THREAD\] Send request: ')
    wait_workers
    for ((r = 0; r < runs; r++)); do
        foreman_run "$tmp/f.csv" "" "$file" "$workers"
        cmp -s "$tmp/f.csv" "$tmp/s.csv" || { echo "compare: D($workers) table differs" >&2; exit 1; }
    done
    record zipf-1MB D "$workers" "$requests"

    echo "zipf-1MB: R($workers)" >&2
    ports=()
    for ((i = 0; i < workers; i++)); do ports+=("$(pick_port)"); done
    "$bin/bench/rr_bench" reply "${ports[@]}" &
    replier=$!
    sleep 0.2
    # foreman's default concurrency for 20-byte chunks.
    for ((r = 0; r < runs; r++)); do run_timed "$tmp/r.out" "$bin/bench/rr_bench" ask 64 "$requests" "${ports[@]}"; done
    kill "$replier" 2>/dev/null || true
    wait "$replier" 2>/dev/null || true
    replier=
    record zipf-1MB R "$workers" "$requests"
done

echo >&2
awk -F, -v cores="$(nproc)" '
    NR == 1 { next }
    {
        key = $1 "," $2 "," $3
        sec[key] = $4; mbs[key] = $5; peak[key] = $6; wpeak[key] = $7; us[key] = $9
        printf "%-11s %-5s %8.3f s %9s MB/s %8s MB%s%s\n", $1, ($2 == "P" || $2 == "S") ? $2 : $2 "(" $3 ")",
            $4, $5, ($6 == "" ? "-" : $6), ($7 == "" ? "" : "  workers " $7 " MB"), ($9 == "" ? "" : "  " $9 " us/request")
    }
    END {
        printf "\n%d cores\n", cores
        printf "F(4)/P on 100 MB        %.3f   (goal <= 0.2)\n", sec["zipf-100MB,F,4"] / sec["zipf-100MB,P,0"]
        printf "F(4)/S on 100 MB        %.3f   (goal <= 1.0 on 4+ cores, <= 2.0 on 2)\n", sec["zipf-100MB,F,4"] / sec["zipf-100MB,S,0"]
        printf "F(4)/S on 200 MB        %.3f\n", sec["zipf-200MB,F,4"] / sec["zipf-200MB,S,0"]
        printf "F(4)/S on prose         %.3f\n", sec["prose-4MB,F,4"] / sec["prose-4MB,S,0"]
        for (w = 1; w <= 4; w *= 2)
            printf "F(%d) 200 MB / 100 MB    %.3f   (goal <= 2.2)\n", w, sec["zipf-200MB,F," w] / sec["zipf-100MB,F," w]
        printf "D(1)/R(1) per request   %.3f\n", us["zipf-1MB,D,1"] / us["zipf-1MB,R,1"]
        printf "D(4)/R(4) per request   %.3f   (goal <= 3)\n", us["zipf-1MB,D,4"] / us["zipf-1MB,R,4"]
        printf "foreman peak / input    %.2f on 100 MB, %.2f on 200 MB   (goal <= 3)\n",
            peak["zipf-100MB,F,4"] / 100, peak["zipf-200MB,F,4"] / 200
        printf "worker peak             %s MB with 1 MiB requests   (goal <= 4 x 1 MiB + 32 MB = 36 MB)\n",
            wpeak["zipf-200MB,F,1"]
    }' "$csv"

gnuplot <<EOF
set terminal pngcairo size 800,480 font "sans,10"
set output "$root/docs/throughput.png"
set title "Word count throughput on $(nproc) cores (median of $runs runs)"
set xlabel "workers (W)"
set ylabel "MB/s"
set xtics (1, 2, 4)
set key left top
set datafile separator ","
set yrange [0:*]
plot "< grep ',F,' $csv | grep '^zipf-100MB'" using 3:5 with linespoints lw 2 title "foreman, 100 MB", \
     "< grep ',F,' $csv | grep '^zipf-200MB'" using 3:5 with linespoints lw 2 title "foreman, 200 MB", \
     "< grep '^zipf-100MB,S,' $csv" using (1):5:(3):(0) with vectors nohead lw 2 dt 2 title "single process (S), 100 MB", \
     "< grep '^zipf-100MB,P,' $csv" using (1):5:(3):(0) with vectors nohead lw 2 dt 3 title "shell pipeline (P), 100 MB"
EOF
echo "wrote $csv and $root/docs/throughput.png" >&2
fi

# ---- Scaling on 1 GB ----
# gen_text makes about 33 MB/s, so the inputs are made of 100 MB pieces
# generated side by side, each from its own seed.
# make_input FILE BYTES
make_input() {
    local out=$1 bytes=$2 piece=100000000 pieces batch i j
    pieces=$(((bytes + piece - 1) / piece))
    batch=$(nproc)
    : > "$out"
    for ((i = 0; i < pieces; i += batch)); do
        for ((j = i; j < i + batch && j < pieces; j++)); do
            "$bin/bench/gen_text" $((j + 1 < pieces ? piece : bytes - j * piece)) $((100 + j)) > "$tmp/piece.$j" &
        done
        wait
        for ((j = i; j < i + batch && j < pieces; j++)); do cat "$tmp/piece.$j" >> "$out"; rm -f "$tmp/piece.$j"; done
    done
}
# size_name BYTES: 1 GB, 4 GB, 50 MB...
size_name() {
    if (($1 % 1000000000 == 0)); then echo "$(($1 / 1000000000)) GB"; elif (($1 % 1000000 == 0)); then echo "$(($1 / 1000000)) MB"; else echo "$1 B"; fi
}
scale_bytes=$(awk -v b="${SCALE_BYTES:-1e9}" 'BEGIN { printf "%d", b }')
if ((scale_bytes < 1)); then echo "compare: SCALE_BYTES must be at least 1" >&2; exit 1; fi
scale_input=zipf-$(size_name "$scale_bytes" | tr -d ' ')
stream_input=zipf-$(size_name $((4 * scale_bytes)) | tr -d ' ')
echo "generating $scale_input..." >&2
make_input "$tmp/$scale_input" "$scale_bytes"
scale_csv=$root/docs/scale.csv
saved_csv=$csv
csv=$scale_csv
echo "$header" > "$csv"
file=$tmp/$scale_input
echo "$scale_input: S" >&2
for ((r = 0; r < runs; r++)); do run_timed "$tmp/s.csv" "$bin/bench/single_count" "$file"; done
record "$scale_input" S 0
echo "$scale_input: O" >&2
for ((r = 0; r < runs; r++)); do
    run_timed "$tmp/o.csv" "$bin/bench/fast_count" "$file"
    cmp -s "$tmp/o.csv" "$tmp/s.csv" || { echo "compare: fast_count's table differs from single_count's" >&2; exit 1; }
done
record "$scale_input" O 0
# nproc-1 workers, but at least 2: on 2 cores F(2) is the figure to watch.
most=$(($(nproc) - 1))
((most >= 2)) || most=2
for workers in 1 2 4 8 "$most"; do
    ((workers <= most)) || continue
    # nproc-1 may be one of the others already.
    if ((workers == most)) && [ -n "${done_most:-}" ]; then continue; fi
    if ((workers == most)); then done_most=1; fi
    for mode in F Fs M; do
        echo "$scale_input: $mode($workers)" >&2
        for ((r = 0; r < runs; r++)); do
            if [ "$mode" = M ]; then
                run_timed "$tmp/f.csv" "$bin/bench/multi_count" "$file" "$workers"
            else
                options="--chunk-size 1048576"
                if [ "$mode" = Fs ]; then options+=" --stream"; fi
                foreman_run "$tmp/f.csv" "$options" "$file" "$workers"
            fi
            cmp -s "$tmp/f.csv" "$tmp/s.csv" || { echo "compare: $mode($workers) table differs" >&2; exit 1; }
        done
        record "$scale_input" "$mode" "$workers"
    done
done
rm -f "$file"

# Streaming memory: 4 GB in, one run with nproc-1 workers, against O's table.
echo "generating $stream_input..." >&2
make_input "$tmp/$stream_input" $((4 * scale_bytes))
file=$tmp/$stream_input
echo "$stream_input: O and Fs($most)" >&2
run_timed "$tmp/o.csv" "$bin/bench/fast_count" "$file"
record "$stream_input" O 0
foreman_run "$tmp/f.csv" "--chunk-size 1048576 --stream" "$file" "$most"
cmp -s "$tmp/f.csv" "$tmp/o.csv" || { echo "compare: the $stream_input table differs from fast_count's" >&2; exit 1; }
record "$stream_input" Fs "$most"
rm -f "$file"
csv=$saved_csv

echo >&2
awk -F, -v most="$most" -v big="$scale_input" -v huge="$stream_input" '
    NR == 1 { next }
    {
        key = $1 "," $2 "," $3
        sec[key] = $4; mbs[key] = $5; peak[key] = $6
        printf "%-9s %-7s %8.3f s %9s MB/s %8s MB %6s CPU s/GB%s\n", $1, ($2 == "S" || $2 == "O") ? $2 : $2 "(" $3 ")", $4, $5,
            ($6 == "" ? "-" : $6), $10, ($11 == "" ? "" : sprintf("  workers %6s CPU s/GB", $11))
    }
    # zipf-1GB: 1 GB
    function size(input) { sub(/^zipf-/, "", input); sub(/[GM]?B$/, " &", input); return input }
    END {
        printf "\n"
        for (i = 1; i <= 5; i++) {
            w = i == 5 ? most : 2 ^ (i - 1)
            if (!((big ",F," w) in sec) || (i < 5 && w == most)) continue
            printf "W=%-2d  F(1)/F(W) %5.2f  Fs(1)/Fs(W) %5.2f  M(1)/M(W) %5.2f   F(W)/O %5.2f  Fs(W)/O %5.2f  M(W)/O %5.2f\n", w,
                sec[big ",F,1"] / sec[big ",F," w], sec[big ",Fs,1"] / sec[big ",Fs," w], sec[big ",M,1"] / sec[big ",M," w],
                sec[big ",F," w] / sec[big ",O,0"], sec[big ",Fs," w] / sec[big ",O,0"], sec[big ",M," w] / sec[big ",O,0"]
        }
        printf "Fs(%d) on %-4s                   %s MB/s   (goal >= 1000)\n", most, size(big), mbs[big ",Fs," most]
        printf "F(1)/F(%d)                       %.2f   (goal >= 8)\n", most, sec[big ",F,1"] / sec[big ",F," most]
        printf "foreman peak, streaming %-4s    %s MB   (goal <= 256 MiB)\n", size(huge), peak[huge ",Fs," most]
    }' "$scale_csv"

# The ideal: W threads each as fast as O.
o_mbs=$(awk -F, -v big="$scale_input" '$1 == big && $2 == "O" { print $5 }' "$scale_csv")
gnuplot <<EOF
set terminal pngcairo size 800,480 font "sans,10"
set output "$root/docs/scale.png"
set title "Word count of $(size_name "$scale_bytes") on $(nproc) cores (median of $runs runs)"
set xlabel "workers or threads (W)"
set ylabel "MB/s"
set key left top
set datafile separator ","
set yrange [0:*]
plot "< grep '^$scale_input,F,' $scale_csv" using 3:5 with linespoints lw 2 title "foreman, phases", \
     "< grep '^$scale_input,Fs,' $scale_csv" using 3:5 with linespoints lw 2 title "foreman --stream", \
     "< grep '^$scale_input,M,' $scale_csv" using 3:5 with linespoints lw 2 title "one process, W threads (M)", \
     "< grep '^$scale_input,M,' $scale_csv" using 3:(\$3 * $o_mbs) with lines lw 1 dt 4 title "ideal: W x O", \
     "< grep '^$scale_input,O,' $scale_csv" using (1):5:($most - 1):(0) with vectors nohead lw 2 dt 2 title "one thread, optimized (O)", \
     "< grep '^$scale_input,S,' $scale_csv" using (1):5:($most - 1):(0) with vectors nohead lw 2 dt 3 title "one process, hash map (S)"
EOF
echo "wrote $scale_csv and $root/docs/scale.png" >&2
