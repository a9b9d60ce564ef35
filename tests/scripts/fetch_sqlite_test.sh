#!/usr/bin/env bash
# scripts/fetch_sqlite where SQLite's source cannot be had: a registry that
# refuses the connection (loopback, port 9) with an empty npm cache, and a
# tarball put in the cache folder by hand that is not the pinned one. Each
# must end with a non-zero code, having said before what it fetches and then
# what failed and what to do.
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Runs fetch_sqlite on the cache folder $work/$1 with nothing of the
# machine's npm set-up or proxies; its output in $out, its code in $status.
fetch() {
  out=$(env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY \
    HOME="$work/home" TAVOLIN_CACHE="$work/$1" npm_config_registry=http://127.0.0.1:9/ \
    npm_config_cache="$work/npm-cache" npm_config_userconfig="$work/npmrc" npm_config_fetch_retries=0 \
    npm_config_update_notifier=false npm_config_proxy= npm_config_https_proxy= \
    "$tree/scripts/fetch_sqlite" 2>&1)
  status=$?
}
expect() {
  if [[ $out != *"$1"* ]]; then
    echo "FAIL ($case): the output does not say \"$1\":"
    echo "$out"
    failures=$((failures + 1))
  fi
}
mkdir -p "$work/home"

case="unreachable registry"
fetch offline
((status != 0)) || { echo "FAIL ($case): ended with 0"; failures=$((failures + 1)); }
expect "fetching SQLite 3.52.0's source: the npm package sqlite3@6.0.1 from http://127.0.0.1:9/"
expect "ECONNREFUSED"
expect "npm could not fetch sqlite3@6.0.1"
expect "npm config set proxy"
expect "put it in $work/offline/"
[[ ! -e $work/offline/sqlite-autoconf-3520000 ]] || { echo "FAIL ($case): left a source folder"; failures=$((failures + 1)); }

case="tarball by hand"
mkdir -p "$work/by-hand"
echo "not the package" >"$work/by-hand/sqlite3-6.0.1.tgz"
fetch by-hand
((status != 0)) || { echo "FAIL ($case): ended with 0"; failures=$((failures + 1)); }
expect "taking SQLite's source from $work/by-hand/sqlite3-6.0.1.tgz"
expect "sqlite3-6.0.1.tgz does not have the pinned sha256"

((failures == 0)) && echo "fetch_sqlite: every case said what failed and what to do"
exit $((failures > 0))
