#!/usr/bin/env bash
# GET /health of two or more builds of the daemon, measured in turns with wrk.
#   bench/health_abba.sh [rounds] [seconds] [connections] NAME=path/to/tovreld NAME=path/to/tovreld ...
# Each round starts every build afresh (a throwaway HOME and vault, a port of its own), waits until
# each answers, then runs `wrk -t4 -c<connections> -d<seconds>s` against each in turn and stops
# them. The order turns every round (two builds: A B, B A, B A, A B ...; three: each of the six
# orders in turn), so that every build meets the machine's load in every place. A daemon kept
# from round to round is not used: two daemons of the same build, started once and measured in
# turns, differ by up to 3 % for as long as they run. Prints each run, then per build min and
# median of the requests per second and of the daemon's CPU time per request (user + system of
# the process over the run, divided by the requests wrk completed), each later build's rate over
# the first build's in every round, and the load average before and after.
set -euo pipefail

rounds=${1:-12}
seconds=${2:-5}
connections=${3:-64}
shift 3 || true
(($# >= 2)) || { echo "usage: $0 rounds seconds connections NAME=tovreld NAME=tovreld ..." >&2; exit 2; }
port=${TOVREL_BENCH_PORT:-18800}

source "$(dirname "${BASH_SOURCE[0]}")/bench_daemon.sh"
bench_work health-abba
# The daemons of the round under way; those of ended rounds are gone and never signalled again.
running=()
trap 'for p in "${running[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; bench_cleanup' EXIT
names=()
declare -A daemon rates cpu
for build in "$@"; do
  name=${build%%=*}
  names+=("$name")
  daemon[$name]=${build#*=}
done
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) logical processors, load average: $load_before"
count=${#names[@]}
for round in $(seq 1 "$rounds"); do
  declare -A pid_of port_of
  for name in "${names[@]}"; do
    port=$((port + 1))
    home="$work/$round-$name"
    mkdir -p "$home/home"
    env -i PATH="$PATH" HOME="$home/home" NO_COLOR=1 TOVREL_LOG=warn TOVREL_PASSPHRASE=bench-passphrase \
      TOVREL_MACHINE_FALLBACK_ID=bench-machine "${daemon[$name]}" --vault "$home/vault" --bind "127.0.0.1:$port" \
      >"$home/daemon.log" 2>&1 &
    pid_of[$name]=$!
    port_of[$name]=$port
    running+=($!)
  done
  for name in "${names[@]}"; do
    wait_until_answering "http://127.0.0.1:${port_of[$name]}/health" "$work/$round-$name/daemon.log"
  done
  sleep 2  # the daemon's counting connection opens beside the start-up
  # Rotated by half the round, reversed every other round.
  order=()
  for ((k = 0; k < count; k++)); do order+=("${names[$(((k + (round - 1) / 2) % count))]}"); done
  if ((round % 2 == 0)); then
    for ((k = 0; k < count / 2; k++)); do
      swap=${order[$k]}
      order[$k]=${order[$((count - 1 - k))]}
      order[$((count - 1 - k))]=$swap
    done
  fi
  for name in "${order[@]}"; do
    before=$(cpu_ticks "${pid_of[$name]}")
    out=$(wrk -t4 -c"$connections" -d"${seconds}s" "http://127.0.0.1:${port_of[$name]}/health")
    after=$(cpu_ticks "${pid_of[$name]}")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    us=$(awk -v t=$((after - before)) -v hz="$hz" -v r="$requests" 'BEGIN {printf "%.1f", t * 1e6 / hz / r}')
    rates[$name]="${rates[$name]:-} $rps"
    cpu[$name]="${cpu[$name]:-} $us"
    echo "round $round: $name $rps requests/s, $us us CPU per request (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  for name in "${names[@]}"; do kill "${pid_of[$name]}" 2>/dev/null || true; done
  for name in "${names[@]}"; do wait "${pid_of[$name]}" 2>/dev/null || true; done
  running=()
  unset pid_of port_of
done
echo "== summary ($rounds rounds, $connections connections, ${seconds}s each; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg))"
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  echo "$name: requests/s min $(printf '%s\n' ${rates[$name]} | sort -g | head -1) median $(printf '%s\n' ${rates[$name]} | median);" \
    "CPU us per request min $(printf '%s\n' ${cpu[$name]} | sort -g | head -1) median $(printf '%s\n' ${cpu[$name]} | median)"
done
first=${names[0]}
for name in "${names[@]:1}"; do
  # shellcheck disable=SC2086
  paste <(printf '%s\n' ${rates[$first]}) <(printf '%s\n' ${rates[$name]}) |
    awk -v name="$name" -v first="$first" '{r = $2 / $1; all = all sprintf(" %.3f", r); if (r < 1) slower++}
      END {print name " / " first " by round:" all " (" slower + 0 " of " NR " slower)"}'
done
