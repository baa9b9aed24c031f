#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-query, apt-get and sudo: a package whose triggers wait for
# another package manager counts as installed, apt waits for the dpkg lock with a time limit, and a run that
# already checked (TESSEL_DEPS_CHECKED=1) checks nothing.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query: every package installed, jq with pending triggers, and those named in $NOT_INSTALLED absent.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query $*" >>"$CALLS"
format="$2"; shift 2
for p in "$@"; do
  status=installed
  [ "$p" = jq ] && status=triggers-pending
  case " $NOT_INSTALLED " in *" $p "*) status=config-files ;; esac
  case "$format" in
    *db:Status-Status*) printf '%s %s\n' "$p" "$status" ;;
    *) printf 'install ok %s' "$status" ;;
  esac
done
STUB
printf '#!/usr/bin/env bash\necho "apt-get $*" >>"$CALLS"\n' >"$work/bin/apt-get"
printf '#!/usr/bin/env bash\n"$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" CALLS="$work/calls"
unset TESSEL_DEPS_CHECKED TESSEL_APT_LOCK_TIMEOUT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

: >"$CALLS"
NOT_INSTALLED="" bash "$script"
grep -q '^apt-get' "$CALLS" && fail "apt-get ran although every package is installed (jq has pending triggers): $(grep -v "^dpkg-query" "$CALLS" | tr "\n" ";")"

: >"$CALLS"
NOT_INSTALLED="xvfb jq" bash "$script"
grep -q '^apt-get -o DPkg::Lock::Timeout=600 update' "$CALLS" || fail "update does not wait for the lock: $(grep -v "^dpkg-query" "$CALLS" | tr "\n" ";")"
grep -q '^apt-get -o DPkg::Lock::Timeout=600 install .* jq xvfb$' "$CALLS" ||
  fail "install does not wait for the lock or names the wrong packages: $(grep -v "^dpkg-query" "$CALLS" | tr "\n" ";")"

: >"$CALLS"
NOT_INSTALLED="xvfb" TESSEL_APT_LOCK_TIMEOUT=5 bash "$script"
grep -q '^apt-get -o DPkg::Lock::Timeout=5 install .* xvfb$' "$CALLS" || fail "the lock wait is not configurable: $(grep -v "^dpkg-query" "$CALLS" | tr "\n" ";")"

: >"$CALLS"
NOT_INSTALLED="xvfb" TESSEL_DEPS_CHECKED=1 bash "$script"
[ -s "$CALLS" ] && fail "a run that already checked checked again"

[ "$failures" -eq 0 ] && echo "install-deps: as expected"
exit "$failures"
