#!/bin/sh
# A stand-in for `kivo` in the page tests: records each run in $FAKE_LOG and
# prints small canned outputs for check, solve and simulate.
[ -n "$FAKE_LOG" ] && echo "$*" >> "$FAKE_LOG"
case "$1" in
  --version) echo "KIVO v1.9.4 · fake" ;;
  check) echo "    summary: errors=0 warnings=0 models=1 systems=1 types=2 portTypes=0 units=1 functions=0 five_level=ok" ;;
  solve) echo '{"system":"S","unknowns":2,"meta":{"converged":true,"residual":1e-12,"iterations":3,"durationMs":1},"values":[{"path":"m.x","unit":"m","value":2}]}' ;;
  simulate) echo '{"system":"S","columns":["m.x"],"t":[0,1],"rows":[[1],[2]]}' ;;
esac
exit 0
