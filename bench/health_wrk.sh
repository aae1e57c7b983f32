#!/usr/bin/env bash
# wrk against GET /health of a real daemon on a fresh vault, with its anchors in the same run.
#   bench/health_wrk.sh [path/to/tovreld] [connections] [seconds] [rounds]
# Starts the daemon on 127.0.0.1 with a throwaway HOME and vault, and the minimal Boost.Beast
# server (bench/beast_minimal_bench, next to the daemon's build: BEAST=path overrides), waits
# until both answer, then runs, `rounds` times in turn, wrk (4 threads) against the daemon's
# /health, the daemon's unrouted path (the same front end and layers without the handler's
# store work) and the minimal server. Prints each run and, at the end, min and median of the
# requests per second of each target with the load average before and after, and the server's
# CPU time per request (user + system of the serving process over the run, divided by the
# requests wrk completed): a figure that depends less on what else the machine runs.
set -euo pipefail

daemon=${1:-build-bench/tovreld/tovreld}
connections=${2:-64}
seconds=${3:-10}
rounds=${4:-3}
port=${TOVREL_BENCH_PORT:-18787}
beast_port=$((port + 1))
beast=${BEAST:-$(dirname "$(dirname "$daemon")")/bench/beast_minimal_bench}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work health-wrk
start_bench_daemon "$daemon" "$port" TOVREL_PASSPHRASE=bench-passphrase TOVREL_MACHINE_FALLBACK_ID=bench-machine
"$beast" "$beast_port" >"$work/beast.log" 2>&1 &
beast_pid=$!
bench_started "$beast_pid"
wait_until_answering "http://127.0.0.1:$port/health" "$work/daemon.log" "$work/beast.log"
wait_until_answering "http://127.0.0.1:$beast_port/" "$work/daemon.log" "$work/beast.log"
sleep 1  # the daemon's counting connection opens beside the start-up

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) logical processors, load average: $load_before"
declare -A results cpu
hz=$(getconf CLK_TCK)
# User + system time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for round in $(seq 1 "$rounds"); do
  for target in "health http://127.0.0.1:$port/health" "unrouted http://127.0.0.1:$port/not-routed" \
                "beast http://127.0.0.1:$beast_port/"; do
    read -r name url <<<"$target"
    server=$pid
    [[ $name == beast ]] && server=$beast_pid
    echo "== round $round: $name: wrk -t4 -c$connections -d${seconds}s --latency $url (load $(cut -d' ' -f1 /proc/loadavg))"
    ticks_before=$(cpu_ticks "$server")
    out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency "$url")
    ticks_after=$(cpu_ticks "$server")
    echo "$out"
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    us=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v r="$requests" 'BEGIN {printf "%.1f", t * 1e6 / hz / r}')
    echo "cpu per request: $us us"
    results[$name]="${results[$name]:-} $rps"
    cpu[$name]="${cpu[$name]:-} $us"
  done
done
echo "== summary ($rounds rounds, $connections connections, ${seconds}s each; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg))"
for name in health unrouted beast; do
  # shellcheck disable=SC2086
  sorted=$(printf '%s\n' ${results[$name]} | sort -g)
  min=$(head -1 <<<"$sorted")
  median=$(awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' <<<"$sorted")
  # shellcheck disable=SC2086
  cpu_median=$(printf '%s\n' ${cpu[$name]} | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$name: requests/s min $min median $median (all:${results[$name]}); cpu per request median $cpu_median us (all:${cpu[$name]})"
done
