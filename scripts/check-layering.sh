#!/usr/bin/env bash
# Fails on an include that crosses the layers the wrong way, and names each one as
# file:line with the include it reads.
#
# The top folders are layers: core/ at the bottom, devices/ and nodes/ above it, tools/ at the
# top. A file may include its own layer and the ones below: core includes neither devices,
# nodes nor tools; devices and nodes do not include tools. devices and nodes stand side by
# side and include each other in neither direction; the one way across is the plug-in SDK's
# public headers (nodes/analyzer_node/include/, "Analyzer/X.h"), the contract that the
# simulated legacy devices ask protocol-analyzer simulations through.
#
# The legacy logic analyzers (devices/pelto_interface/) are split by model, and a model's
# folder is reached only from itself:
# - models: dovik, pelto, pelto16, qorvan, rulan. A model includes no other model's folder.
# - family bases: two_fpga, the common base of the two-FPGA models qorvan and rulan. Only
#   those two include it, and it includes no model's folder: what it shares with a model
#   moves down into the base.
# - shared: the base at devices/pelto_interface/ itself, emulated/ (the emulated legacy
#   devices) and simulation/ (their analog test signals). They sit below every model and
#   family base and include none of them.
# A new sub-folder of devices/pelto_interface/ fails the check until it is put in one of these
# lists, so that a new model cannot come in unchecked.
#
# Test code is held to the rules of the folder it sits in: a folder's test/, testing/, bench/
# and fuzz/ (and what is below them) belong to that folder, so core's tests include nothing
# from devices and a model's tests nothing from another model. A test that needs a higher
# layer belongs to that layer.
#
# An include is resolved as the compiler does: a quoted one first beside the including file,
# then under the include roots (core/, devices/, nodes/, tools/ and the SDK's
# nodes/analyzer_node/include/). Includes that resolve to no file of the tree (the standard
# library, third-party headers) are not ours to check.
set -euo pipefail
cd "$(dirname "$0")/.."

models="dovik pelto pelto16 qorvan rulan"
family_bases="two_fpga:qorvan,rulan"
shared="emulated simulation"

files=$(find core devices nodes tools -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) | LC_ALL=C sort)
unclassified=""
for dir in devices/pelto_interface/*/; do
  name=$(basename "$dir")
  case " $models $shared test testing bench fuzz " in *" $name "*) continue ;; esac
  case ",$family_bases," in *",$name:"*) continue ;; esac
  unclassified+="  devices/pelto_interface/$name"$'\n'
done
if [ -n "$unclassified" ]; then
  echo "Folders of devices/pelto_interface/ that are neither a model, a family base nor shared"
  echo "(put each in one list of scripts/check-layering.sh):"
  printf '%s' "$unclassified"
  exit 1
fi

# awk reads the list of files first, then grep's file:line:text of every include.
violations=$(printf '%s\n' "$files" | xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' |
  awk -v models="$models" -v family_bases="$family_bases" -v shared="$shared" '
  BEGIN {
    layer["core"] = 0; layer["devices"] = 1; layer["nodes"] = 1; layer["tools"] = 2
    nroots = split("core devices nodes tools nodes/analyzer_node/include", roots, " ")
    kind["."] = "legacy base"
    n = split(models, list, " "); for (i = 1; i <= n; i++) kind[list[i]] = "model"
    n = split(shared, list, " "); for (i = 1; i <= n; i++) kind[list[i]] = "shared folder"
    n = split(family_bases, list, " ")
    for (i = 1; i <= n; i++) {
      split(list[i], pair, ":"); kind[pair[1]] = "family base"
      m = split(pair[2], members, ","); for (j = 1; j <= m; j++) member[pair[1], members[j]] = 1
    }
  }
  NR == FNR { present[$0] = 1; next }
  # "a/./b/../c" -> "a/c"
  function normal(p,   n, i, k, part, out, r) {
    n = split(p, part, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (part[i] == "." || part[i] == "") continue
      if (part[i] == "..") { if (k > 0) k--; continue }
      out[++k] = part[i]
    }
    r = ""; for (i = 1; i <= k; i++) r = r (i > 1 ? "/" : "") out[i]
    return r
  }
  # The legacy folder a path belongs to: "" outside devices/pelto_interface/, "." for the base
  # itself and its own test code, otherwise the sub-folder.
  function legacy(p,   part, n) {
    if (p !~ /^devices\/pelto_interface\//) return ""
    n = split(p, part, "/")
    if (n == 3 || part[3] == "test" || part[3] == "testing" || part[3] == "bench" || part[3] == "fuzz") return "."
    return part[3]
  }
  {
    split($0, field, ":"); file = field[1]; line = field[2]
    text = $0; sub(/^[^:]*:[^:]*:/, "", text)
    quoted = (text ~ /include[[:space:]]*"/)
    name = text; sub(/^[^<"]*[<"]/, "", name); sub(/[>"].*$/, "", name)
    dir = file; sub(/\/[^\/]*$/, "", dir)
    target = ""
    if (quoted && (normal(dir "/" name) in present)) target = normal(dir "/" name)
    for (r = 1; target == "" && r <= nroots; r++)
      if (normal(roots[r] "/" name) in present) target = normal(roots[r] "/" name)
    if (target == "") next
    gsub(/^[[:space:]]+|[[:space:]]+$/, "", text)
    where = file ":" line ": " text " -- "

    split(file, from, "/"); split(target, to, "/")
    if (layer[to[1]] > layer[from[1]]) {
      print where from[1] " includes " to[1] " (" target "): an include runs upward"
      next
    }
    if (from[1] != to[1] && layer[to[1]] == layer[from[1]] && target !~ /^nodes\/analyzer_node\/include\//) {
      print where from[1] " includes " to[1] " (" target "): the two stand side by side"
      next
    }
    source = legacy(file); dest = legacy(target)
    if (source == "" || dest == "" || source == dest) next
    who = "the " kind[source] (source == "." ? "" : " " source)
    if (kind[dest] == "model")
      print where who " includes the model " dest " (" target "): a model is reached only from itself"
    else if (kind[dest] == "family base" && !((dest, source) in member))
      print where who " includes the family base " dest " (" target "), which is not its own"
  }' <(printf '%s\n' "$files") -)

if [ -n "$violations" ]; then
  echo "Includes that cross the layers the wrong way (see the rules at the top of scripts/check-layering.sh):"
  printf '%s\n' "$violations"
  exit 1
fi
echo "$(printf '%s\n' "$files" | wc -l) files, no include across the layers the wrong way"
