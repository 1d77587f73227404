#!/usr/bin/env bash
# Starts (or stops) the peers the integration tests talk to, all on loopback, and
# exports their addresses. Sourced by scripts/test.sh so the exports reach ctest.
# The peers arrive with the connectors that need them; none is needed yet.
velmora_services_action=${1:-start}
case "$velmora_services_action" in
  start) export VELMORA_TEST_SERVICES=started ;;
  stop) ;;
  *) echo "usage: test-services.sh start|stop" >&2; return 2 2>/dev/null || exit 2 ;;
esac
