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
# The keyring is ready once its Secret Service answers on the bus.
for _ in $(seq 1 200); do
  if gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
       --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then break; fi
  sleep 0.05
done
"$@"
