# Sourced first by benchmark scripts: strict mode, the checkout as the working folder, a
# temporary folder $tmp removed on exit (a script that needs more done on exit sets its own
# trap, which must remove $tmp too), and best_of.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# best_of ROUNDS COMMAND...: the best wall-clock seconds of ROUNDS runs of COMMAND, its
# output dropped, after one run that warms the page cache.
best_of() {
  local rounds=$1 best="" t0 t1 t
  shift
  "$@" > /dev/null
  for _ in $(seq "$rounds"); do
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
