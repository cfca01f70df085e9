#!/usr/bin/env bash
# Calls on one machine, beside their floors. Needs the stack's environment (./dev bench provides it).
#   SAMPLES=n   one-to-one calls measured (default 10)
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${MW_BUILD_DIR:-$HERE/../../build}"
cmake --build "$BUILD" --target calls_bench >/dev/null
XDG_DATA_HOME="$(mktemp -d)" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$BUILD/bin/calls_bench"
