#!/usr/bin/env bash
# Makes, or brings up to date, the virtual environment that the Makefile's
# commands run in:
#
#   tools/make_env.sh PYTHON VENV
#
# The environment is made from the interpreter PYTHON names and holds the
# build tools and every requirement pyproject.toml lists (the package's own
# and its extras'), not the package itself. It is made anew when PYTHON is
# another interpreter than the one it was made from, and its requirements
# are installed again when pyproject.toml changes. An interpreter without
# the venv module (Debian ships it apart, as python3.X-venv) gets it from
# apt-get.
set -euo pipefail

python=${1:?usage: make_env.sh PYTHON VENV}
venv=${2:?usage: make_env.sh PYTHON VENV}
root=$(cd "$(dirname "$0")/.." && pwd)
tools="cmake ninja"

say() { echo "make_env: $*"; }
fail() { echo "make_env: $*" >&2; exit 1; }

command -v "$python" >/dev/null 2>&1 || fail "no interpreter '$python' (set PYTHON=...)"
# The interpreter itself, not a shim or a link to it, and its version.
identity=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version.split()[0])') ||
    fail "'$python' does not run"
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
"$python" -c 'import sys; sys.exit(sys.version_info < (3, 9))' ||
    fail "'$python' is Python $version; veltrax needs 3.9 or later"

# An environment made here names its interpreter in $mark; one made
# otherwise is left alone.
mark="$venv/.made-from"
if [ -e "$venv" ] && [ ! -f "$mark" ]; then
    fail "$venv exists and was not made by this Makefile: remove it, or set VENV=..."
elif [ -f "$mark" ] && [ "$(cat "$mark")" != "$identity" ]; then
    say "$venv was made from another interpreter ($(cat "$mark")); making it anew"
    rm -rf "$venv"
fi

if [ ! -f "$mark" ]; then
    if ! "$python" -c 'import venv, ensurepip' >/dev/null 2>&1; then
        # Debian's interpreters keep venv's pip bootstrap in a package apart.
        if ! command -v apt-get >/dev/null 2>&1; then
            fail "'$python' has no venv module with ensurepip; install it, then run again"
        fi
        [ "$(id -u)" = 0 ] || fail "'$python' lacks the venv module: run as root, or apt-get install python$version-venv"
        say "installing python$version-venv with apt-get"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "python$version-venv" ||
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv
        "$python" -c 'import venv, ensurepip' >/dev/null 2>&1 ||
            fail "'$python' still has no venv module after apt-get"
    fi
    say "making $venv from $python ($identity)"
    if ! "$python" -m venv "$venv"; then
        rm -rf "$venv"
        fail "'$python' -m venv failed"
    fi
    echo "$identity" >"$mark"
fi

# The requirements, installed again whenever pyproject.toml changes.
pip=("$venv/bin/python" -m pip)
stamp="$venv/.requirements"
wanted="$(cat "$root/pyproject.toml" "$0" | cksum)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    say "installing the requirements into $venv"
    "${pip[@]}" install -q --upgrade pip
    "${pip[@]}" install -q "tomli; python_version < '3.11'"
    mapfile -t requirements < <("$venv/bin/python" "$root/tools/requirements.py")
    "${pip[@]}" install -q --upgrade $tools "${requirements[@]}"
    echo "$wanted" >"$stamp"
fi
say "environment: $(cd "$venv" && pwd) (Python $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'))"
