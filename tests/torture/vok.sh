#!/bin/sh
# tests/torture/vok.sh BUILD_DIR: hostile inputs for vok (see vok_torture.py).
exec python3 "$(dirname "$0")/vok_torture.py" "$1/vok"
