#!/usr/bin/env bash
# Redraws the pictures of docs/architecture.md:
#   docs/targets.svg     the build's own target graph: CMake configures the
#                        tree in a throw-away folder and writes it with
#                        --graphviz; the filter below keeps the project's
#                        targets (no tests, no benchmarks, no package's
#                        targets), groups them by the folder that defines
#                        them and Graphviz's dot draws it;
#   docs/audio-path.svg  the audio path, drawn from docs/audio-path.dot.
#   scripts/draw-map.sh
# Needs cmake, python3 and Graphviz (installed here when missing), and the
# build's dependencies (scripts/install-deps.sh), since it configures the tree.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v dot >/dev/null || ! command -v python3 >/dev/null; then
  echo "installing: graphviz python3"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends graphviz python3 >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The target graph as the build writes it, one file, no per-target files.
# The file API's code model says which folder defines each target and which
# edges are build-order dependencies (add_dependencies: a program that loads
# a driver image at run time by its path) rather than links.
cat >"$work/CMakeGraphVizOptions.cmake" <<'EOF'
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
EOF
mkdir -p "$work/.cmake/api/v1/query"
touch "$work/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$work" --graphviz="$work/graph/targets.dot" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }

mkdir -p docs
python3 - "$work" "$PWD" >"$work/map.dot" <<'EOF'
import glob, json, os, re, subprocess, sys

work, source = sys.argv[1], sys.argv[2]

# Folder of every target the code model lists (everything but interface
# libraries) ...
reply = os.path.join(work, ".cmake/api/v1/reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
model = json.load(open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])))
config = model["configurations"][0]
folder = {t["name"]: config["directories"][t["directoryIndex"]]["source"] for t in config["targets"]}
names = {t["id"]: t["name"] for t in config["targets"]}
loads = set()
for t in config["targets"]:
    target = json.load(open(os.path.join(reply, t["jsonFile"])))
    graph = target.get("backtraceGraph", {})
    for dependency in target.get("dependencies", []):
        node = graph["nodes"][dependency["backtrace"]] if "backtrace" in dependency else {}
        if "command" in node and graph["commands"][node["command"]] == "add_dependencies":
            loads.add((t["name"], names[dependency["id"]]))
# ... and of the interface libraries the project's own CMakeLists.txt files
# define. A target neither names is a package's (JUCE's) and is left out.
files = subprocess.run(["git", "-C", source, "ls-files", "*CMakeLists.txt"],
                       capture_output=True, text=True, check=True).stdout.split()
for path in files:
    for name in re.findall(r"add_library\(\s*([A-Za-z0-9_.+-]+)\s+INTERFACE", open(os.path.join(source, path)).read()):
        folder.setdefault(name, os.path.dirname(path) or ".")

def drawn(name):
    where = folder.get(name)
    return where is not None and not re.match(r"(tests|bench)(/|$)", where)

nodes, edges = {}, []
for line in open(os.path.join(work, "graph/targets.dot")):
    m = re.match(r'\s*"(node\d+)" \[ label = "(.*?)", shape = (\w+) \];', line)
    if m:
        nodes[m.group(1)] = (m.group(2).split("\\n")[0], m.group(3))
        continue
    m = re.match(r'\s*"(node\d+)" -> "(node\d+)"\s*(\[.*?\])?', line)
    if m:
        edges.append((m.group(1), m.group(2), m.group(3) or ""))

# Product folders (what ships) are blue; the machine and its programs grey.
product = {"Cntrldrv", "WaveRTDrv", "client", "AsioDrv", "panel"}
kept = {n: v for n, v in nodes.items() if drawn(v[0])}
clusters = {}
for n, (name, shape) in kept.items():
    clusters.setdefault(folder[name], []).append((n, name, shape))

print('digraph "KolvIvu targets" {')
print('  graph [ rankdir = LR, fontname = "Helvetica", fontsize = 12, nodesep = 0.25, ranksep = 0.6,')
print('          label = "The project\'s targets as the build links them (scripts/draw-map.sh; tests and benchmarks '
      'left out).\\nLinks: solid public, dotted private, dashed interface. Orange: built first, loaded at run time '
      'by its path.\\nShapes: egg program, octagon static library, double octagon shared library, triple octagon '
      'loadable module, pentagon interface library.", labelloc = t ];')
print('  node [ fontname = "Helvetica", fontsize = 11, style = filled ];')
print('  edge [ color = "#555555", arrowsize = 0.6 ];')
for i, (where, members) in enumerate(sorted(clusters.items())):
    fill = "#dbe8f7" if where in product else "#ececec"
    print(f'  subgraph cluster{i} {{ label = "{where}/"; style = "rounded,filled"; fillcolor = "{fill}"; color = "#888888";')
    for n, name, shape in sorted(members, key=lambda m: m[1].lower()):
        print(f'    "{n}" [ label = "{name}", shape = {shape}, fillcolor = white ];')
    print("  }")
for a, b, attrs in edges:
    if a in kept and b in kept:
        if (kept[a][0], kept[b][0]) in loads:
            attrs = '[ style = dashed, color = "#c05621", penwidth = 1.5 ]'
        print(f'  "{a}" -> "{b}" {attrs}'.rstrip())
print("}")
EOF

dot -Tsvg "$work/map.dot" -o docs/targets.svg
dot -Tsvg docs/audio-path.dot -o docs/audio-path.svg
echo "drawn: docs/targets.svg docs/audio-path.svg"
