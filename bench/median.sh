# Sourced by the benchmarks: `median COMMAND PREPARE [HYPERFINE_OPTION...]`
# prints the median seconds of $runs runs of COMMAND, PREPARE run before
# each, after one warm-up.
median() {
  local json command=$1 prepare=$2
  shift 2
  json=$(mktemp)
  hyperfine "$@" -w 1 -r "$runs" -p "$prepare" --export-json "$json" "$command" >/dev/null 2>&1
  python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$json"
  rm -f "$json"
}
