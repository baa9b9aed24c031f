#!/usr/bin/env bash
# scripts/package over the built tree: the archive holds one top folder with the program, the installer, the
# desktop entry and the icon, the same files cmake --install lays out; its detached signature verifies with the
# key's public half; the per-user installer (through the program's own install layout, as the updater) puts it in a
# versioned folder with "current" pointing to it, keeps the version it replaced and no older one, puts the new one
# on trial against the replaced one, and writes a valid desktop entry that starts "current".
# Usage: package_test.sh <build tree>
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

version="$(sed -n 's/^project(QovaTessel VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
bash "$repo/scripts/package" --build-dir "$build" --out "$work/dist" --key "$work/key.sec" >"$work/out"
archive="$work/dist/qova-tessel-$version-linux-$(uname -m).tar.gz"
[ -f "$archive" ] || fail "no archive $archive"
minisign -V -q -p "$work/key.pub" -m "$archive" || fail "the archive's signature does not verify"
grep -q "trusted comment: qova-tessel $version" "$archive.minisig" || fail "no trusted comment naming the version"

tar -tzf "$archive" | grep -v '/$' | sort >"$work/archived"
expected="qova-tessel-$version/bin/qova-tessel
qova-tessel-$version/bin/qova-tessel-install
qova-tessel-$version/share/applications/app.qova.tessel.desktop
qova-tessel-$version/share/icons/hicolor/64x64/apps/app.qova.tessel.png"
[ "$(cat "$work/archived")" = "$expected" ] || fail "archive holds: $(cat "$work/archived")"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sed "s|^\./|qova-tessel-$version/|" | sort) >"$work/installed"
diff "$work/archived" "$work/installed" || fail "cmake --install and the archive differ"

# An older install: versions 0.0.1 and 0.0.2, "current" at 0.0.2. Installing keeps 0.0.2 and removes 0.0.1.
data="$work/home with space/data"
root="$data/app.qova.tessel/install"
mkdir -p "$root/versions/0.0.1" "$root/versions/0.0.2"
ln -s versions/0.0.2 "$root/current"
tar -xzf "$archive" -C "$work"
HOME="$work/home with space" XDG_DATA_HOME="$data" bash "$work/qova-tessel-$version/bin/qova-tessel-install" >/dev/null
[ "$(readlink "$root/current")" = "versions/$version" ] || fail "current points to $(readlink "$root/current")"
[ -d "$root/versions/0.0.2" ] || fail "the replaced version was removed"
[ ! -e "$root/versions/0.0.1" ] || fail "an older version was kept"
[ "$("$root/current/bin/qova-tessel" --version)" = "qova-tessel $version" ] || fail "the installed program's version"
state="$(cat "$root/install-state.json")"
[ "$state" = "{\"good\":\"0.0.2\",\"starts\":0,\"trial\":\"$version\"}" ] || fail "install state: $state"
[ -z "$(find "$root" -maxdepth 1 -name '.update-*')" ] || fail "a work folder was left"
entry="$data/applications/app.qova.tessel.desktop"
desktop-file-validate "$entry" || fail "invalid desktop entry"
grep -qxF "Exec=\"$root/current/bin/qova-tessel\"" "$entry" || fail "Exec line: $(grep Exec "$entry")"
[ -f "$data/icons/hicolor/64x64/apps/app.qova.tessel.png" ] || fail "no icon"
echo "package_test: as expected"
