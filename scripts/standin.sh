# Sourced by the scripts that run the local stand-in (scripts/demo.sh,
# packaging/test-units.sh).
#
# start_standin DEVPLANE WORK: starts the stand-in with its state in
# WORK/devplane, its output in WORK/devplane.out and .err, and its process
# in devplane_pid; waits up to 10 s for its "ready" line. Returns 1 when it
# did not come up (its error output says why).
start_standin() {
  local devplane=$1 work=$2
  mkdir -p "$work/devplane"
  "$devplane" -dir "$work/devplane" >"$work/devplane.out" 2>"$work/devplane.err" &
  devplane_pid=$!
  for _ in $(seq 1 100); do
    grep -qx ready "$work/devplane.out" 2>/dev/null && return 0
    kill -0 "$devplane_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qx ready "$work/devplane.out" 2>/dev/null
}
