#!/usr/bin/env bash
# The performance figures: builds the benchmarks and the front end in Release
# (build/bench), runs every ratio/ benchmark and prints one line
# `ratio <name> <value>` per benchmark, then measures with the front end:
#   ratio frontend/a4_300_png_seconds  wall time of an A4 300 dpi colour scan
#                                      to PNG on the fast simulated scanner
#   ratio memory/trqscan_2400_mb       peak resident memory of trqscan scanning
#                                      the simulated page at 2400 dpi in colour,
#                                      the whole usable width by one inch (the
#                                      peak does not grow with the length;
#                                      --full-page scans the A4 length instead)
#   ratio memory/pdf16_600_fullbed_mb  peak resident memory of trqscan writing
#                                      a 600 dpi whole-bed 48-bit colour PDF
#   ratio pdf16_over_png16_600         wall time of that scan as PDF over the
#                                      same scan as PNG
# Installs the missing Debian packages first (Debian 12; Google Benchmark is
# libbenchmark-dev). Other lines go to standard error, except the header.
#   scripts/bench.sh              everything
#   scripts/bench.sh --full-page  the 2400 dpi memory scan over the A4 length
set -euo pipefail
cd "$(dirname "$0")/.."

full_page=0
for arg in "$@"; do
    case "$arg" in
        --full-page) full_page=1 ;;
        -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
    esac
done

scripts/install-deps.sh --native

build=build/bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRQSCAN_WERROR=OFF >&2
targets=(trqscan)
# The benchmarks are configured only where Google Benchmark is found.
if cmake --build "$build" --target help | grep -q trqscan_bench; then
    targets+=(trqscan_bench)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >&2

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
echo "# machine: ${cpu:-unknown CPU}, $(nproc 2>/dev/null || echo '?') cores, $(uname -sr)"
echo "# compiler: $(c++ --version | head -n 1)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- The benchmarks' ratios.
bench="$build/bin/trqscan_bench"
if [ -x "$bench" ]; then
    "$bench" --benchmark_filter='^ratio/' --benchmark_format=json >"$scratch/bench.json"
    python3 - "$scratch/bench.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    report = json.load(f)
for b in report.get("benchmarks", []):
    name = b.get("name", "")
    if not name.startswith("ratio/") or b.get("run_type", "iteration") != "iteration":
        continue
    short = name[len("ratio/"):]
    if b.get("error_occurred"):
        print(f"ratio {short}: not measured: {b.get('error_message', '')}", file=sys.stderr)
    elif "ratio" in b:
        print(f"ratio {short} {b['ratio']:.4g}")
    else:
        print(f"ratio {short}: the benchmark set no ratio counter", file=sys.stderr)
EOF
else
    echo "trqscan_bench was not built: Google Benchmark (libbenchmark-dev) is missing" >&2
fi

# --- Measured with the front end: wall time and peak resident memory of one
# trqscan run, from the kernel's accounting of that process.
measure() {
    python3 - "$@" <<'EOF'
import os, sys, time
begin = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
seconds = time.monotonic() - begin
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    sys.exit(f"{' '.join(sys.argv[1:])} failed ({status})")
print(f"{seconds:.3f} {usage.ru_maxrss / 1024:.1f}")  # seconds, MB (ru_maxrss is in KB)
EOF
}

trqscan="$build/bin/trqscan"
# The fast simulated scanner: no real timing, default seed.
unset TRQSCAN_SIM_TIMING TRQSCAN_SIM_FAULT TRQSCAN_SIM_START TRQSCAN_TRACE
export TRQSCAN_SETUP_LINE=off

result=$(measure "$trqscan" --device sim --resolution 300 --mode color -o "$scratch/a4_300.png")
read -r seconds _ <<<"$result"
echo "ratio frontend/a4_300_png_seconds $seconds"
rm -f "$scratch/a4_300.png"

length=()
[ "$full_page" = 1 ] || length=(-y 25.4)
result=$(measure "$trqscan" --device sim --resolution 2400 --mode color "${length[@]}" \
    -o "$scratch/sim_2400.png")
read -r _ megabytes <<<"$result"
echo "ratio memory/trqscan_2400_mb $megabytes"

# The whole bed at 600 dpi, 48-bit colour, as PDF and as PNG.
bed=(--device sim --resolution 600 --mode color --depth 16)
result=$(measure "$trqscan" "${bed[@]}" -o "$scratch/bed_600.pdf")
read -r pdf_seconds pdf_megabytes <<<"$result"
rm -f "$scratch/bed_600.pdf"
result=$(measure "$trqscan" "${bed[@]}" -o "$scratch/bed_600.png")
read -r png_seconds _ <<<"$result"
rm -f "$scratch/bed_600.png"
echo "ratio memory/pdf16_600_fullbed_mb $pdf_megabytes"
echo "ratio pdf16_over_png16_600 $(python3 -c "print(f'{$pdf_seconds / $png_seconds:.3f}')")"

# The Python package scanning the 600 dpi whole bed in colour to NumPy:
#   ratio python_over_trqscan_600       wall time over trqscan's
#   ratio memory/python_600_over_image  peak memory growth over the image
python3 bench/python_figures.py "$build/bin" "$scratch"

# trqscand over one whole job: the peak resident memory of the server while a
# client posts a 1200 dpi A4 48-bit colour PNG scan and reads the document.
cmake --build "$build" -j "$jobs" --target trqscand >&2
megabytes=$(python3 - "$build/bin/trqscand" <<'EOF'
import http.client, os, re, signal, subprocess, sys, threading
server = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:0", "--device", "sim", "--no-announce"],
                          stderr=subprocess.PIPE, text=True)
for line in server.stderr:
    found = re.search(r"listening on http://[^ ]*:(\d+)/", line)
    if found:
        break
port = int(found.group(1))
threading.Thread(target=server.stderr.read, daemon=True).start()  # the log, read so the server never waits
settings = ('<?xml version="1.0"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
            'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:InputSource>Platen</pwg:InputSource>'
            '<scan:ColorMode>RGB48</scan:ColorMode><scan:XResolution>1200</scan:XResolution>'
            '<scan:YResolution>1200</scan:YResolution><pwg:DocumentFormat>image/png</pwg:DocumentFormat>'
            '</scan:ScanSettings>')
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
conn.request("POST", "/eSCL/ScanJobs", body=settings, headers={"Content-Type": "text/xml"})
answer = conn.getresponse()
answer.read()
path = answer.getheader("Location").split(str(port), 1)[1] + "/NextDocument"
while True:
    conn.request("GET", path)
    answer = conn.getresponse()
    if answer.status != 503:
        break
    answer.read()
if answer.status != 200:
    sys.exit(f"NextDocument answered {answer.status}")
size = 0
while chunk := answer.read(1 << 20):
    size += len(chunk)
server.send_signal(signal.SIGTERM)
_, status, usage = os.wait4(server.pid, 0)
print(f"{usage.ru_maxrss / 1024:.1f}")
print(f"trqscand sent a {size / 1e6:.0f} MB document", file=sys.stderr)
EOF
)
echo "ratio memory/trqscand_1200_a4_rgb48_png_mb $megabytes"
