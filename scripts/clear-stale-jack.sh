#!/usr/bin/env bash
# libjack keeps at most 8 servers in a shared-memory registry and never frees the entry of a
# server that was killed before it could clean up. With no jackd running at all every entry is
# stale, so it is cleared before a run that starts servers of its own.
if ! pgrep -x jackd >/dev/null 2>&1; then
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack_* /dev/shm/jack-* 2>/dev/null || true
fi
