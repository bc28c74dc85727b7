#!/usr/bin/env python3
"""Writes a man page (troff, section 1) from a program's --help text.

The text is the flag parser's usage: "Usage of NAME:", then for each flag a
line "  -name [type]" and its help on the next, tab-indented. Lines after the
flags that are not in that form end the options.
"""
import argparse
import re
import subprocess
import sys


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line starting with "." or "'" would be read as a request.
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def parse_flags(usage):
    flags, current = [], None
    for line in usage.splitlines()[1:]:
        m = re.match(r"^  -(\S+)(?: (\S+))?$", line)
        if m:
            current = [m.group(1), m.group(2), []]
            flags.append(current)
        elif line.startswith("    \t") and current:
            current[2].append(line.strip())
        elif line.strip():
            current = None
    return flags


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True, help="the built program to ask for --help")
    ap.add_argument("--name", required=True, help="the program's name")
    ap.add_argument("--summary", required=True, help="one line for NAME")
    ap.add_argument("--version", required=True)
    ap.add_argument("--description", required=True, help="file: the DESCRIPTION paragraphs, blank-line separated")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    run = subprocess.run([a.program, "--help"], capture_output=True, text=True, timeout=60)
    usage = run.stdout + run.stderr
    if not usage.startswith("Usage of "):
        sys.exit("manpage: %s --help printed no usage" % a.program)
    flags = parse_flags(usage)
    if not flags:
        sys.exit("manpage: no flags in the usage of %s" % a.program)
    description = open(a.description, encoding="utf-8").read().strip()
    out = ['.TH %s 1 "" "%s %s" "User Commands"' % (a.name.upper(), a.name, a.version),
           ".SH NAME", "%s \\- %s" % (roff(a.name), roff(a.summary)),
           ".SH SYNOPSIS", ".B %s" % roff(a.name), "[\\fIflags\\fR]"]
    sections = re.split(r"^== (.+) ==$", description, flags=re.M)
    out += [".SH DESCRIPTION"] + [x for p in sections[0].strip().split("\n\n") for x in (".PP", roff(p.strip()))]
    out.append(".SH OPTIONS")
    out.append(".PP\nFlags take one or two dashes; a value follows as the next word or after \\(lq=\\(rq.")
    for name, kind, help_lines in flags:
        head = "\\fB\\-%s\\fR" % roff(name) + (" \\fI%s\\fR" % roff(kind) if kind else "")
        out += [".TP", head, roff(" ".join(help_lines))]
    for i in range(1, len(sections), 2):
        out.append(".SH %s" % roff(sections[i].strip().upper()))
        for p in sections[i + 1].strip().split("\n\n"):
            lines = p.strip().splitlines()
            if lines and lines[0].startswith("  "):
                out += [".TP", "\\fB%s\\fR" % roff(lines[0].strip()), roff(" ".join(x.strip() for x in lines[1:]))]
            else:
                out += [".PP", roff(" ".join(x.strip() for x in lines))]
    with open(a.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
