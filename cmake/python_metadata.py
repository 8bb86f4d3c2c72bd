"""Writes the Python package's _version.py and its .dist-info (METADATA) into
a directory, through the package's own build backend.
    python3 python_metadata.py BACKEND_DIR OUTPUT_DIR"""
import os
import sys

sys.path.insert(0, sys.argv[1])
import trqscan_build as backend  # noqa: E402

output = sys.argv[2]
backend.prepare_metadata_for_build_wheel(output)
with open(os.path.join(output, "_version.py"), "wb") as file:
    file.write(backend._version_module())
