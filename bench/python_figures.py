"""The Python package's figures, printed as `ratio NAME VALUE` lines:

  python_over_trqscan_600        wall time of a 600 dpi whole-bed colour scan
                                 into a NumPy array (from the call of scan() to
                                 the array, in a fresh interpreter) over the
                                 wall time of trqscan writing the same scan as
                                 PNM; the median of five runs each, in turns
  memory/python_600_over_image   growth of the interpreter's peak resident
                                 memory (ru_maxrss) from just before that scan
                                 to the array, over the image's bytes (the
                                 largest of the five runs)

    python3 bench/python_figures.py BIN_DIR SCRATCH_DIR

BIN_DIR holds trqscan and the library; runs on the fast simulated scanner.
The interpreter's start and exit (about 0.3 s with NumPy) are printed to
standard error, not counted."""
import os
import statistics
import subprocess
import sys
import time

RUNS = 5
SCAN = """
import resource, time
import numpy, trqscan
from trqscan import _library
_library.load()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.monotonic()
array = trqscan.scan(resolution=600, mode="color").to_numpy()
seconds = time.monotonic() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
# ru_maxrss is in KB
print(seconds, (after - before) * 1024 / array.nbytes)
"""


def interpreter():
    # One with NumPy: this one, else the system's.
    for candidate in (sys.executable, "/usr/bin/python3"):
        check = subprocess.run([candidate, "-c", "import numpy"], stderr=subprocess.DEVNULL)
        if check.returncode == 0:
            return candidate
    return None


def timed(command, env):
    begin = time.monotonic()
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, check=True)
    return time.monotonic() - begin, result.stdout


def main():
    bin_dir, scratch = sys.argv[1], sys.argv[2]
    python = interpreter()
    if python is None:
        print("python figures: not measured (no interpreter with NumPy)", file=sys.stderr)
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.path.join(root, "python"), TRQSCAN_DEVICE="sim",
               TRQSCAN_SETUP_LINE="off",
               TRQSCAN_LIBRARY=os.path.join(bin_dir, "libTRQScanSDK.so"))
    output = os.path.join(scratch, "python_600.pnm")
    front = [os.path.join(bin_dir, "trqscan"), "--device", "sim", "--resolution", "600",
             "--mode", "color", "-o", output]
    python_times, front_times, growth, outside = [], [], [], []
    for _ in range(RUNS):
        whole, out = timed([python, "-c", SCAN], env)
        seconds, ratio = (float(v) for v in out.split())
        python_times.append(seconds)
        growth.append(ratio)
        outside.append(whole - seconds)
        front_times.append(timed(front, env)[0])
        os.remove(output)
    print("python: scan %.3f s, interpreter start and exit %.3f s, trqscan %.3f s (medians)" % (
        statistics.median(python_times), statistics.median(outside),
        statistics.median(front_times)), file=sys.stderr)
    print("ratio python_over_trqscan_600 %.3f" % (
        statistics.median(python_times) / statistics.median(front_times)))
    print("ratio memory/python_600_over_image %.3f" % max(growth))


if __name__ == "__main__":
    main()
