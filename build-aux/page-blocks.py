#!/usr/bin/env python3
"""The command blocks of the pages, run as a reader runs them, for
build-aux/release-check.sh (make fresh-check, make floor-check).

  page-blocks.py script DIR CLONE PAGE...
      Writes DIR/session.sh, one bash session that runs every sh block of
      the PAGEs, in the order given and from top to bottom of each, as
      printed; DIR/blocks.json names them; DIR/N.in is what block N is
      typed. The first block (the README's line that gets make and git)
      runs in /root; then the session makes the files in /srv/origin a git
      repository, clones it into CLONE, and runs the other blocks in the
      clone. A block that runs tests in the quick start's build/ leaves
      its test log beside its output (N.testlog.json). DIR is the same
      folder inside the root (/srv/pages) that the session writes each
      block's output (N.out) and status (N.status) into.
  page-blocks.py verify DIR LOG PREFIX
      Says, for each block, its page and line and OK, FAIL (with why, and
      the end of its output) or SKIP (with why), and adds a line for each
      block run to LOG, a meson-like test log, named PREFIX: PAGE:LINE; a
      skipped block is said, not counted. Exits 1 when a block failed or did
      not run.

A block is marked by an HTML comment on the line before its fence, which
the rendered page does not show:
  <!-- fresh-check skips this: WHY -->      a block the check cannot run
                                            (a device's, a sysroot's)
  <!-- fresh-check types: A; B; C -->      the lines the reader types into
                                            it, given as its standard input
  <!-- fresh-check expects it to fail -->  its last command fails, as the
                                            page says it does
The session is one shell, as a reader's terminal is: what a block exports,
and the jobs it starts in the background, are there for the blocks after
it; job control is on, so that kill %N ends a job's whole process group as
in a terminal, and between two blocks the jobs that ended are told (to no
one), which frees their numbers as a terminal's next prompt does. A block whose
command fails ends the session, as the reader would stop there. A console block after a block (before the next sh block)
is what the page says it prints: its lines but the typed ones must be the
first lines of the block's output, one for one; a line "..." stands for any
lines, and "..." in a line for any text.
"""
import json
import os
import re
import shlex
import sys

FENCE = re.compile(r"^(\s*)```(\w*)\s*$")
MARK = re.compile(r"^\s*<!-- fresh-check (skips this: (?P<skip>.*?)|types: (?P<types>.*?)|"
                  r"(?P<fails>expects it to fail)) -->$")
# Debian's PATH for root's login shell, which a reader's terminal has.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def blocks_of(page):
    """The sh blocks of a page, each with its line, marks and sample."""
    lines = open(page).read().split("\n")
    blocks, i, marks = [], 0, set()
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        indent, kind, start = fence.group(1), fence.group(2), i + 1
        i = start
        while i < len(lines) and not FENCE.match(lines[i]):
            i += 1
        if i == len(lines):
            sys.exit(f"{page}:{start}: a block that is never closed")
        # A block in a list item is indented as the item is.
        body = [line[len(indent):] if line.startswith(indent) else line for line in lines[start:i]]
        i += 1
        if kind == "console" and blocks and blocks[-1]["sample"] is None:
            blocks[-1]["sample"] = body
        if kind != "sh":
            continue
        block = {"page": page, "line": start, "text": "\n".join(body), "sample": None,
                 "skip": None, "types": [], "fails": False}
        mark = MARK.match(lines[start - 2]) if start >= 2 else None
        marks.add(start - 2)
        if mark and mark.group("skip"):
            block["skip"] = mark.group("skip")
        elif mark and mark.group("types"):
            block["types"] = [t.strip() for t in mark.group("types").split(";")]
        elif mark:
            block["fails"] = True
        elif start >= 2 and lines[start - 2].lstrip().startswith("<!-- fresh-check"):
            sys.exit(f"{page}:{start - 1}: a fresh-check mark it does not know: {lines[start - 2]}")
        blocks.append(block)
    for n, line in enumerate(lines):
        if line.lstrip().startswith("<!-- fresh-check") and n not in marks:
            sys.exit(f"{page}:{n + 1}: a fresh-check mark that is not right above a sh block")
    return blocks


def script(folder, clone, pages):
    blocks = [b for page in pages for b in blocks_of(page)]
    if not blocks or blocks[0]["skip"]:
        sys.exit(f"{pages[0]}: its first block, run before the clone, is not there to run")
    inside = "/srv/pages"
    q = shlex.quote
    log = f"{q(clone)}/build/meson-logs/testlog.json"
    out = [
        "# The pages' blocks in one session, as a reader's terminal runs them.",
        "set -e -m",
        f"export PATH={PATH}",
        "# The test log of the quick start's build that a block wrote, if it",
        "# ran tests, kept before a later block's tests write over it.",
        "keep_log() {",
        f"\t[ -e {inside}/$block.start ] && [ {log} -nt {inside}/$block.start ] &&",
        f"\t\tcp {log} {inside}/$block.testlog.json",
        "\ttrue",
        "}",
        f"trap 'ended_with=$?; keep_log; echo \"$block $ended_with\" >{inside}/ended' EXIT",
        "cd /root",
    ]
    for n, b in enumerate(blocks):
        where = f"{b['page']}:{b['line']}"
        first = b["text"].split("\n", 1)[0]
        if b["skip"]:
            continue
        with open(os.path.join(folder, f"{n}.in"), "w") as typed:
            typed.write("".join(t + "\n" for t in b["types"]))
        out.append(f"block={n}")
        out.append(f"echo {q(f'{where}: {first}')}")
        out.append(f": >{inside}/{n}.start")
        run = f"{{\n{b['text']}\n}} <{inside}/{n}.in >{inside}/{n}.out 2>&1"
        if b["fails"]:
            out += ["set +e", run, f"echo $? >{inside}/{n}.status", "set -e"]
        else:
            out += [run, f"echo 0 >{inside}/{n}.status"]
        # As a terminal's next prompt does: the jobs that ended are told,
        # and their numbers free again.
        out.append("jobs >/dev/null")
        out.append("keep_log")
        if n == 0:
            out += ["block=clone", f"echo {q(f'git clone of the tracked files into {clone}')}",
                    "(cd /srv/origin && git init -q && git add -A &&",
                    "\tgit -c user.name=check -c user.email=check@localhost commit -q -m tracked)",
                    f"git clone -q /srv/origin {q(clone)}", f"cd {q(clone)}"]
    out.append("block=end")
    with open(os.path.join(folder, "session.sh"), "w") as session:
        session.write("\n".join(out) + "\n")
    with open(os.path.join(folder, "blocks.json"), "w") as manifest:
        json.dump(blocks, manifest)


def pattern(line):
    return re.compile(".*".join(re.escape(part) for part in line.split("...")) + r"\Z")


def sample_mismatch(sample, typed, output):
    """The first line of the sample that the output does not show where the
    sample has it, or None. The sample's lines are the output's first ones,
    in order, one for one; a line "..." stands for any lines (none too), and
    "..." in a line for any text. What the output has after the sample's
    last line is not compared."""
    want = [line for line in sample if line not in typed]
    furthest = [0]

    def match(i, j):
        furthest[0] = max(furthest[0], i)
        if i == len(want):
            return True
        if want[i] == "...":
            return any(match(i + 1, k) for k in range(j, len(output) + 1))
        return j < len(output) and pattern(want[i]).match(output[j]) is not None and match(i + 1, j + 1)

    return None if match(0, 0) else want[min(furthest[0], len(want) - 1)]


def verify(folder, log, prefix):
    blocks = json.load(open(os.path.join(folder, "blocks.json")))
    failed = False
    results = []
    try:
        ended = open(os.path.join(folder, "ended")).read().split()
    except FileNotFoundError:
        ended = ["session", "?"]
    if ended[0] != "end":
        print(f"the session ended at {ended[0]} with status {ended[1]}")
    if ended[0] == "clone":
        failed = True
        results.append(("the clone of the tracked files", "FAIL"))
    for n, b in enumerate(blocks):
        where = f"{b['page']}:{b['line']}"
        if b["skip"]:
            print(f"{where}: skipped: {b['skip']}")
            continue
        try:
            status = int(open(os.path.join(folder, f"{n}.status")).read())
        except FileNotFoundError:
            status = None
        try:
            output = open(os.path.join(folder, f"{n}.out"), errors="replace").read().split("\n")
        except FileNotFoundError:
            output = []
        why = None
        if status is None and not output:
            why = "not run: a block before it failed"
        elif status is None:
            why = "a command of it failed"
        elif b["fails"] and status == 0:
            why = "it did not fail, as the page says it does"
        elif b["sample"] is not None:
            missing = sample_mismatch(b["sample"], b["types"], output)
            if missing is not None:
                why = f"its output is not what the page shows, from this line of it on: {missing}"
        if why:
            failed = True
            print(f"{where}: FAIL: {why}")
            for line in output[-30:]:
                print(f"    {line}")
        else:
            print(f"{where}: ok")
        results.append((where, "FAIL" if why else "OK"))
    with open(log, "a") as lines:
        for name, result in results:
            lines.write(json.dumps({"name": f"{prefix}: {name}", "result": result}) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "script":
        script(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 5 and sys.argv[1] == "verify":
        sys.exit(verify(*sys.argv[2:]))
    else:
        sys.exit("usage: page-blocks.py script DIR CLONE PAGE... | verify DIR LOG PREFIX")
