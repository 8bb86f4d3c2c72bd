"""Writes debian/changelog from CHANGELOG.md: one entry per "## VERSION
(YYYY-MM-DD)" section, one item per bullet. The top section's version must be
the project's (the argument), so that the packages carry the version of
CMakeLists.txt.
    python3 debian_changelog.py CHANGELOG.md VERSION > debian/changelog"""
import datetime
import email.utils
import re
import sys
import textwrap

SOURCE = "trqscansdk"
MAINTAINER = "TRQScanSDK contributors <trqscansdk@example.org>"


def sections(text):
    """Yields (version, date, [bullet text]) from the top down."""
    for match in re.finditer(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\n(.*?)(?=^## |\Z)", text,
                             re.M | re.S):
        bullets = re.findall(r"^- (.*?)(?=^- |^\S|\Z)", match.group(3), re.M | re.S)
        yield match.group(1), match.group(2), [" ".join(b.split()) for b in bullets]


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        entries = list(sections(file.read()))
    if not entries or entries[0][0] != sys.argv[2]:
        sys.exit("%s: the top entry is %s, not the project's version %s"
                 % (sys.argv[1], entries[0][0] if entries else "missing", sys.argv[2]))
    out = []
    for version, date, bullets in entries:
        if not bullets:
            sys.exit("%s: the entry %s lists no change" % (sys.argv[1], version))
        when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        out.append("%s (%s) unstable; urgency=medium\n" % (SOURCE, version))
        for bullet in bullets:
            out.append(textwrap.fill(bullet, 78, initial_indent="  * ",
                                     subsequent_indent="    "))
        out.append("\n -- %s  %s\n" % (MAINTAINER, email.utils.format_datetime(when)))
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
