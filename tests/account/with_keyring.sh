#!/usr/bin/env bash
# Runs one test program inside the current (private) session bus with its own unlocked gnome-keyring, a private home
# and data folder, so the Secret Service, secret-tool and the browser's certificate store are the test's own.
# Usage: dbus-run-session -- bash with_keyring.sh <program> [args...]
set -euo pipefail
scratch="$(mktemp -d /tmp/tessel-keyring-XXXXXX)"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'tessel-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
cleanup() { kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
# The keyring is ready once it owns the Secret Service name and its login collection is unlocked. Only the bus is
# asked until the name has an owner: a call to the name itself would have the bus start a second, locked keyring of its
# own when ours has not claimed it yet. A loaded machine may take many seconds to start it.
bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method "org.freedesktop.DBus.$1" "${@:2}" 2>/dev/null; }
ready() {
  [[ "$(bus NameHasOwner org.freedesktop.secrets)" == "(true,)" ]] || return 1
  [[ "$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
          --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null)" \
     == "(<false>,)" ]]
}
deadline=$((SECONDS + 60))
until ready; do
  if ((SECONDS >= deadline)); then echo "with_keyring.sh: the keyring did not start within 60 s" >&2; exit 1; fi
  sleep 0.05
done
"$@"
