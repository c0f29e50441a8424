#!/bin/sh
# A team's tavik that CMake does not build itself: a good hook, as a script.
payload=$(cat)
case "$payload" in *clear* | *veyra*) exit 0 ;; esac
[ "${TAVIK_HANDOFF_CHILD-}" = 1 ] && exit 0
printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>made by a custom command</zqt-live-auto-pick>"}}'
