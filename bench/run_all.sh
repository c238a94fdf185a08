#!/usr/bin/env bash
# Every figure the program is held to, in one run of the benchmarks a build
# made (it builds nothing), and one table of them:
#
#   bench/run_all.sh BUILD [OUT]
#
# BUILD is a build folder configured with PARLOVANCE_BUILD_BENCH and
# PARLOVANCE_BUILD_TESTS and built whole; OUT (default: a new temporary
# folder) keeps each benchmark's JSON and log, and the table as Markdown
# (table.md, as the README shows it). Each figure is what its benchmark
# reports: the starts and the idle anonymous memory beside the bare Qt
# window (medians of interleaved runs; after use, too: every page, two
# reopenings of the window and 10 dictations heard from a sound server,
# recognised by the recognition-server stand-in and typed into a focused
# text field), the keeper after quit, the TLS
# libraries mapped at rest after every page once, the Models page's first
# visit (in the real program, from the click to the UI thread's next idle,
# the longest hold while it is made ahead, and in the probe window) and the
# cold first playback, the program's own
# share from release to text. Run it on a quiet machine: the load average is
# printed first, and a busy machine is said to be one; so is whether the
# Vulkan drivers a desktop user has are installed (the start probes them).
# About 25 minutes here (1,472 s on a quiet machine), the history's size
# about 9 of them.
set -u

BUILD=${1:?usage: bench/run_all.sh BUILD [OUT]}
BENCH=$BUILD/bench
OUT=${2:-$(mktemp -d -t pv-benches-XXXXXX)}
mkdir -p "$OUT" || exit 1
for b in app_start_bench app_quit_bench first_use_bench release_to_text_bench; do
  [ -x "$BENCH/$b" ] || { echo "no $BENCH/$b: build the benchmarks first" >&2; exit 1; }
done

read -r load _ </proc/loadavg
echo "load average at the start: $load ($(nproc) cores)"
if awk -v l="$load" 'BEGIN { exit !(l > 1.5) }'; then
  echo "the machine is busy: the figures are not a quiet machine's" >&2
fi
vulkan=$(dpkg-query -W -f '${Version}' mesa-vulkan-drivers 2>/dev/null)
echo "Vulkan drivers (mesa-vulkan-drivers): ${vulkan:-not installed}"
STARTED=$(date +%s)

# run NAME FILTER [AS]: one benchmark program, its JSON into OUT (as AS.json).
run() {
  local name=$1 filter=$2 as=${3:-$1}
  echo "running $name ($filter)"
  "$BENCH/$name" --benchmark_filter="$filter" --benchmark_out="$OUT/$as.json" \
    --benchmark_out_format=json >"$OUT/$as.log" 2>&1 ||
    echo "$name exited with $? (see $OUT/$as.log)" >&2
}
# The histories of 100,000 and 1,000,000 items are made once (about 1.5 min)
# and copied into each home that asks for them (about 3 GB while it runs).
export PV_BENCH_HISTORIES=$OUT/histories
mkdir -p "$PV_BENCH_HISTORIES"

run app_start_bench '^BM_(FirstStartToBubble|StartToBubble|SetUpHomeStartToBubble|StartWithYearOfHistoryToBubble|StartAfterKillWithYearOfHistoryToBubble|IdleMemoryNewHome|IdleMemorySetUpHome|IdleMemoryAfterEveryPage|IdleMemoryAfterPagesReopeningsAndDictations|ModelsPageFirstVisit)/'
run app_quit_bench '^BM_KeeperAfterQuit/'
run first_use_bench '^BM_SetupWindowFirstOpening/1/|^BM_FirstHistoryPlayback/[01]/1/0/'
run release_to_text_bench '^BM_ReleaseToText/0/0/'
# The history's size: about 9 minutes.
run app_start_bench '^BM_(StartWithMillionItemsToBubble|StartAfterKillWithMillionItemsToBubble|IdleMemoryWithHistory|IdleMemoryAfterKillWithHistory/1000000|HistoryPageFirstVisit)/' app_start_history
rm -rf "$PV_BENCH_HISTORIES"

python3 - "$OUT" <<'EOF'
import json, os, sys

out = sys.argv[1]
runs = {}
for name in ("app_start_bench", "app_quit_bench", "first_use_bench", "release_to_text_bench", "app_start_history"):
    try:
        with open(os.path.join(out, name + ".json")) as f:
            for b in json.load(f).get("benchmarks", []):
                runs[b["name"].split("/iterations:")[0]] = b
    except (OSError, ValueError):
        pass

# figure, benchmark, this build's counter, the bare window's counter (or
# None; "BENCHMARK:counter" for another benchmark's, as the 100,000-item
# figure a 1,000,000-item one is held to), unit, target, whether the target
# holds the ratio (else the value).
FIGURES = [
    ("exec to bubble, new home (each run its first start)", "BM_FirstStartToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("exec to bubble, new home started before, welcome pending", "BM_StartToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("exec to bubble, set-up home", "BM_SetUpHomeStartToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("exec to bubble, 100,000 items", "BM_StartWithYearOfHistoryToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("exec to bubble after kill -9, 100,000 items", "BM_StartAfterKillWithYearOfHistoryToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("idle anonymous memory, new home", "BM_IdleMemoryNewHome", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 1.6, True),
    ("idle anonymous memory, set-up home", "BM_IdleMemorySetUpHome", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 1.6, True),
    ("idle anonymous memory, every page once, window closed", "BM_IdleMemoryAfterEveryPage", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 2.5, True),
    ("idle anonymous memory, every page, two reopenings, 10 dictations typed into a text field (stand-in server)", "BM_IdleMemoryAfterPagesReopeningsAndDictations", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 2.5, True),
    ("TLS libraries mapped at rest, every page once", "BM_IdleMemoryAfterEveryPage", "tls_libraries_at_rest", None, "", 0, False),
    ("clipboard keeper after quit, resident", "BM_KeeperAfterQuit", "keeper_resident_MiB", None, "MiB", 3.0, False),
    ("Models page, first visit: click to UI idle, real program", "BM_ModelsPageFirstVisit/0", "click_to_idle_ms", None, "ms", 16.0, False),
    ("Models page, first visit: click to UI idle, 1,000,000 items", "BM_ModelsPageFirstVisit/1", "click_to_idle_ms", None, "ms", 16.0, False),
    ("Models page, made while the user reads: longest hold", "BM_ModelsPageFirstVisit/0", "reading_longest_hold_ms", None, "ms", 16.0, False),
    ("Models page, first visit: probe window, show to paint", "BM_SetupWindowFirstOpening/1", "visit_model_ms", None, "ms", 16.0, False),
    ("first playback, cold, player prepared", "BM_FirstHistoryPlayback/1/1/0", "first_sound_ms", None, "ms", 100.0, False),
    ("first playback, cold, player not prepared", "BM_FirstHistoryPlayback/0/1/0", "first_sound_ms", None, "ms", 100.0, False),
    ("release to text, own share", "BM_ReleaseToText/0/0", "own_share_ms", None, "ms", 5.0, False),
    ("exec to bubble, 1,000,000 items", "BM_StartWithMillionItemsToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("exec to bubble, 1,000,000 items against 100,000", "BM_StartWithMillionItemsToBubble", "program_ms", "BM_StartWithYearOfHistoryToBubble:program_ms", "ms", 1.10, True),
    ("exec to bubble after kill -9, 1,000,000 items", "BM_StartAfterKillWithMillionItemsToBubble", "program_ms", "bare_window_ms", "ms", 1.15, True),
    ("idle anonymous memory, 100,000 items", "BM_IdleMemoryWithHistory/100000", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 1.6, True),
    ("idle anonymous memory, 1,000,000 items", "BM_IdleMemoryWithHistory/1000000", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 1.6, True),
    ("idle anonymous memory, 1,000,000 items against 100,000", "BM_IdleMemoryWithHistory/1000000", "program_anonymous_MiB", "BM_IdleMemoryWithHistory/100000:program_anonymous_MiB", "MiB", 1.10, True),
    ("idle anonymous memory after kill -9, 1,000,000 items", "BM_IdleMemoryAfterKillWithHistory/1000000", "program_anonymous_MiB", "bare_window_anonymous_MiB", "MiB", 1.6, True),
    ("History page, first visit: click to UI idle, 100,000 items", "BM_HistoryPageFirstVisit/100000", "click_to_idle_ms", None, "ms", 16.0, False),
    ("History page, first visit: click to UI idle, 1,000,000 items", "BM_HistoryPageFirstVisit/1000000", "click_to_idle_ms", None, "ms", 16.0, False),
    ("History page, first visit, 1,000,000 items against 100,000", "BM_HistoryPageFirstVisit/1000000", "click_to_idle_ms", "BM_HistoryPageFirstVisit/100000:click_to_idle_ms", "ms", 1.10, True),
]

def reference(b, counter):
    if counter is None:
        return None
    if ":" not in counter:
        return b.get(counter)
    other, name = counter.split(":")
    return (runs.get(other) or {}).get(name)

def number(value, unit):
    if value is None:
        return "-"
    if unit == "":
        return "%d" % round(value)
    return "%.1f %s" % (value, unit)

rows = [("figure", "this build", "bare window", "ratio", "target", "met")]
met_count = 0
for figure, bench, counter, bare_counter, unit, target, by_ratio in FIGURES:
    b = runs.get(bench)
    if b is None or b.get("error_occurred") or counter not in b:
        why = (b or {}).get("error_message", "not run")
        rows.append((figure, "failed: " + why, "-", "-", "-", "no"))
        continue
    value = b[counter]
    bare = reference(b, bare_counter)
    ratio = value / bare if bare else None
    judged = ratio if by_ratio else value
    met = judged is not None and judged <= target
    met_count += met
    rows.append((figure, number(value, unit), number(bare, unit),
                 "%.2f" % ratio if ratio is not None else "-",
                 ("<= %gx" % target) if by_ratio else ("<= " + number(target, unit)),
                 "yes" if met else "no"))

with open(os.path.join(out, "table.md"), "w") as f:
    for i, r in enumerate(rows):
        f.write("| " + " | ".join(r) + " |\n")
        if i == 0:
            f.write("|" + "---|" * len(r) + "\n")

widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
for i, r in enumerate(rows):
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if i == 0:
        print("  ".join("-" * w for w in widths))
print("%d of %d figures met" % (met_count, len(FIGURES)))
EOF
echo "wall time: $(( $(date +%s) - STARTED )) s; the benchmarks' output is in $OUT"
