#!/usr/bin/env bash
# Builds of one Google Benchmark program side by side: the order A B B A (three builds: A B C C B A),
# `rounds` times, each run headed by the load average; then, per benchmark and build, the min and
# median of the wall time, of the CPU time and of each counter.
#
#   bench/gbench_abba.sh ROUNDS FILTER CACHE LABEL=BINARY [LABEL=BINARY ...]
#
# Each build generates the benchmark vaults it writes itself in CACHE/LABEL (TOVREL_BENCH_CACHE),
# so no build times a vault another build wrote and this one upgrades at every open. The vaults of
# the earlier layout (vault_generator.hpp, `earlier_layout`) are the same file for every build:
# the first build that needs one generates it, the others use it through a link.
# Example, the decay pass on 37ab671's build and this one:
#   bench/gbench_abba.sh 2 'BM_ApplyDecay' /tmp/abba-cache \
#     37ab671=/work/perf-37ab671/build/bench/hygiene_bench this=build/bench/hygiene_bench
set -euo pipefail
usage="usage: gbench_abba.sh ROUNDS FILTER CACHE LABEL=BINARY [LABEL=BINARY ...]"
rounds=${1:?$usage}
filter=${2:?$usage}
cache=${3:?$usage}
shift 3
[[ $# -ge 1 ]] || { echo "$usage" >&2; exit 2; }
labels=()
bins=()
for pair in "$@"; do
  labels+=("${pair%%=*}")
  bins+=("${pair#*=}")
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Links the earlier-layout vaults that another build generated into $cache/$1.
share_earlier_vaults() {
  local own=$cache/$1 d
  mkdir -p "$own"
  for d in "$cache"/*/vault-*earlier_layout*; do
    [[ -d "$d" && ! -L "$d" && -f "$d/generated.txt" ]] || continue
    [[ -e "$own/$(basename "$d")" ]] || ln -s "$d" "$own/$(basename "$d")"
  done
}

order=()
for _ in $(seq 1 "$rounds"); do
  for ((b = 0; b < ${#bins[@]}; b++)); do order+=("$b"); done
  for ((b = ${#bins[@]} - 1; b >= 0; b--)); do order+=("$b"); done
done

run=0
for b in "${order[@]}"; do
  label=${labels[$b]}
  share_earlier_vaults "$label"
  echo "== $label run $((++run)) load $(cut -d' ' -f1-3 /proc/loadavg)"
  TOVREL_BENCH_CACHE=$cache/$label "${bins[$b]}" --benchmark_filter="$filter" \
    --benchmark_out="$out/$run-$label.json" --benchmark_out_format=json 2>/dev/null | grep -E '^BM_' |
    grep -vE '_(mean|median|stddev|cv) ' || true
  share_earlier_vaults "$label"
done

python3 - "$out" "${labels[@]}" <<'EOF'
import glob, json, os, statistics, sys
out, labels = sys.argv[1], sys.argv[2:]
runs = {}  # (benchmark, label) -> list of run dicts
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    label = os.path.basename(path).split("-", 1)[1][:-5]
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        runs.setdefault((name, label), []).append(b)
names = sorted({n for n, _ in runs}, key=lambda n: n)
skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
        "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit"}
def mm(values):
    return f"{min(values):.4g} / {statistics.median(values):.4g}"
for name in names:
    print(f"\n{name}: min / median")
    for label in labels:
        rs = runs.get((name, label), [])
        if not rs:
            continue
        unit = rs[0]["time_unit"]
        line = f"  {label:>12} ({len(rs)} runs): wall {mm([r['real_time'] for r in rs])} {unit}, " \
               f"CPU {mm([r['cpu_time'] for r in rs])} {unit}"
        for key in sorted(k for k in rs[0] if k not in skip and isinstance(rs[0][k], (int, float))):
            line += f", {key} {mm([r[key] for r in rs])}"
        print(line)
EOF
