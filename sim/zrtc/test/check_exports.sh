#!/bin/bash
# Checks the isolation of the zrtc library: only ZRTC_ symbols leave it, it uses the lite
# protobuf runtime only, no product source names the test control functions, and only the older
# stack's layer includes the library's private header.
set -u
lib=$1
root=$2
status=0

foreign=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | grep -v '^ZRTC_')
if [ -n "$foreign" ]; then
  echo "symbols other than ZRTC_ exported:"
  echo "$foreign" | head -20
  status=1
fi
if ! nm -D --defined-only "$lib" | grep -q ' ZRTC_Object_Release$'; then
  echo "ZRTC_Object_Release is not exported"
  status=1
fi

needed=$(readelf -d "$lib" | grep NEEDED)
if ! echo "$needed" | grep -q 'libprotobuf-lite\.so'; then
  echo "libprotobuf-lite.so is not needed:"
  echo "$needed"
  status=1
fi
if echo "$needed" | grep -q 'libprotobuf\.so'; then
  echo "the full protobuf runtime is needed:"
  echo "$needed"
  status=1
fi

hits=$(grep -rl 'ZRTC_Sim_' "$root/libs" "$root/app" 2>/dev/null)
if [ -n "$hits" ]; then
  echo "product sources name the test control functions:"
  echo "$hits"
  status=1
fi
# The private entry of the older stack's layer is included by that layer only.
hits=$(grep -rl 'zrtc/ZrtcLegacy.h' "$root/libs" "$root/app" "$root/sim" 2>/dev/null \
  | grep -v -e '/sim/webrtc/src/pc/' -e '/sim/zrtc/')
if [ -n "$hits" ]; then
  echo "sources outside the older stack's layer include zrtc/ZrtcLegacy.h:"
  echo "$hits"
  status=1
fi
exit $status
