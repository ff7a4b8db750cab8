# Shell functions of the Wine tests that check the debug ids of a dump's
# modules (sourced, not run). They expect fail() and $stackwalk (Breakpad's
# minidump_stackwalk) to be defined.

# The debug id of the PE image $1 as stack walkers write it (GUID fields,
# then the age in hexadecimal), from the CodeView record that llvm-readobj
# reads; empty without llvm-readobj-14 or a record.
readobj_debug_id() {
  command -v llvm-readobj-14 >/dev/null || return 0
  llvm-readobj-14 --coff-debug-directory "$1" 2>/dev/null | awk '
    /PDBGUID:/ { gsub(/[()]/, ""); for (i = 2; i <= 17; i++) b[i - 2] = $i }
    /PDBAge:/ { age = $2 }
    END {
      if (age == "") exit
      printf "%s%s%s%s%s%s%s%s", b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]
      for (i = 8; i < 16; i++) printf "%s", b[i]
      printf "%x\n", age
    }'
}

# Checks that minidump_stackwalk -m shows module $2 of dump $1 with debug
# file $3 and, when $4 is not empty, debug id $4 (else any 33 or more
# hexadecimal digits).
check_module_debug_id() {
  local dump="$1" module="$2" debug_file="$3" debug_id="$4" line
  line="$("$stackwalk" -m "$dump" 2>/dev/null | grep -F "Module|$module|" | head -1)"
  local file id
  file="$(cut -d'|' -f4 <<<"$line")"
  id="$(cut -d'|' -f5 <<<"$line")"
  if [ -z "$line" ]; then
    fail "$(basename "$dump"): no module $module"
  elif [ "$file" != "$debug_file" ]; then
    fail "$(basename "$dump"): $module has debug file '$file', not $debug_file ($line)"
  elif [ -n "$debug_id" ] && [ "$id" != "$debug_id" ]; then
    fail "$(basename "$dump"): $module has debug id '$id', not $debug_id as its CodeView record says"
  elif ! [[ "$id" =~ ^[0-9A-F]{32}[0-9a-f]+$ ]]; then
    fail "$(basename "$dump"): $module has no debug id ($line)"
  fi
}
