"""A PEP 517 build backend with no requirements: builds the pure-Python wheel
(and sdist) with the standard library alone, so that `pip install ./python`
works without reaching a package index."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "trqscan"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version():
    # The project's version: trqscan/_version.py where the build wrote it (a
    # source distribution), else the project() line of the CMakeLists.txt above.
    generated = os.path.join(ROOT, NAME, "_version.py")
    if os.path.isfile(generated):
        with open(generated, encoding="utf-8") as file:
            found = re.search(r'__version__ = "([^"]+)"', file.read())
    else:
        with open(os.path.join(ROOT, os.pardir, "CMakeLists.txt"), encoding="utf-8") as file:
            found = re.search(r"project\(TRQScanSDK VERSION ([0-9.]+)", file.read())
    if not found:
        raise RuntimeError("no version for the package")
    return found.group(1)


def _version_module():
    return ('__version__ = "%s"\n' % _version()).encode("utf-8")


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Scan with the TRQ USB flatbed scanner from Python, through the "
            "TRQScanSDK library\nRequires-Python: >=3.8\n"
            "Provides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
            "Provides-Extra: pillow\nRequires-Dist: Pillow; extra == \"pillow\"\n"
            "Provides-Extra: all\nRequires-Dist: numpy; extra == \"all\"\n"
            "Requires-Dist: Pillow; extra == \"all\"\n"
            "Description-Content-Type: text/markdown\n\n%s" % (NAME, _version(), readme))


def _package_files():
    # The modules and any library placed beside them.
    directory = os.path.join(ROOT, NAME)
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path) and (name.endswith(".py") or ".so" in name or
                                     name.endswith(".dll")):
            yield "%s/%s" % (NAME, name), path


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as file:
        file.write(_metadata())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    info = _dist_info()
    records = []

    def add(archive, name, content):
        archive.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), content)
        digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
        records.append("%s,sha256=%s,%d" % (name, digest.decode(), len(content)))

    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        for name, path in _package_files():
            with open(path, "rb") as file:
                add(archive, name, file.read())
        if not os.path.isfile(os.path.join(ROOT, NAME, "_version.py")):
            add(archive, NAME + "/_version.py", _version_module())
        add(archive, info + "/METADATA", _metadata().encode("utf-8"))
        add(archive, info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: trqscan_build\n"
            b"Root-Is-Purelib: true\nTag: py3-none-any\n")
        records.append(info + "/RECORD,,")
        archive.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as archive:
        for relative in ["pyproject.toml", "README.md", "build_backend/trqscan_build.py"] + [
                n for n, _ in _package_files()]:
            archive.add(os.path.join(ROOT, relative), arcname="%s/%s" % (base, relative))
        generated = {"PKG-INFO": _metadata().encode("utf-8")}
        if not os.path.isfile(os.path.join(ROOT, NAME, "_version.py")):
            generated[NAME + "/_version.py"] = _version_module()
        for relative, content in generated.items():
            entry = tarfile.TarInfo("%s/%s" % (base, relative))
            entry.size = len(content)
            archive.addfile(entry, io.BytesIO(content))
    return name
