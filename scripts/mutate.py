#!/usr/bin/env python3
"""Mutation testing of the stage: scripts/mutate.sh builds the native tree and
runs this; see its header for the options.

Each mutant is one change to one stage source (module/, port/, util/). A
worker recompiles the objects the changed file goes into, in a scratch copy
of the sources, links the test build of the stage from them and the native
tree's other objects into a folder of its own, and runs the stage's suites
against it (LD_LIBRARY_PATH before the binaries' runpath), first failure
ending the run."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import queue
import random
import re
import shlex
import shutil
import subprocess
import sys
import time

FOLDERS = ("module", "port", "util")
# The sources the stage's objects are compiled from, copied for each worker
# (kit/host only where the kit is carried).
SOURCE_DIRS = ("include", "kit/host") + FOLDERS
LIBRARY = "lib/liborlo_isp_template_testing.so"
# Quick suites first: most mutants fall to the first one that runs.
SUITES = ("util_tests", "module_tests", "pipeline_tests", "fault_tests", "port_tests", "stress_tests")

TOKEN_RE = re.compile(
    r"""(?P<ws>\s+|\\\n)
    |(?P<comment>//[^\n]*|/\*.*?\*/)
    |(?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
    |(?P<number>(?:0[xX][0-9a-fA-F']+|\d[\d']*)[uUlL]*)
    |(?P<ident>[A-Za-z_]\w*)
    |(?P<punct>\[\[|\]\]|<<=|>>=|\.\.\.|::|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|%=|&=|\|=|\^=|[{}()\[\];:,.?~!%^&*+\-=<>/|#])
    """,
    re.S | re.X,
)

RELATIONAL = {"==": "!=", "!=": "==", "<": ">=", ">": "<=", "<=": ">", ">=": "<"}
LOGICAL = {"&&": "||", "||": "&&"}
BODY_OPENERS = {")", "const", "noexcept", "override", "final"}


class Tok:
    __slots__ = ("kind", "text", "start", "end", "line", "mutable")

    def __init__(self, kind, text, start, end, line, mutable):
        self.kind, self.text, self.start, self.end = kind, text, start, end
        self.line, self.mutable = line, mutable


def skipped_lines(text):
    """Line numbers (1-based) of preprocessor lines and of code marked
    unreachable for coverage: nothing on them is mutated."""
    skipped = set()
    lines = text.split("\n")
    in_directive = in_excluded = False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if in_directive or stripped.startswith("#"):
            skipped.add(number)
            in_directive = line.endswith("\\")
        if re.search(r"GCOVR_EXCL_(BR_)?START", line):
            in_excluded = True
        if in_excluded or "GCOVR_EXCL_LINE" in line:
            skipped.add(number)
        if re.search(r"GCOVR_EXCL_(BR_)?STOP", line):
            in_excluded = False
    return skipped


def tokenize(text):
    skipped = skipped_lines(text)
    tokens = []
    pos, line = 0, 1
    lines = text.split("\n")
    directive_lines = {n for n in skipped if lines[n - 1].lstrip().startswith("#")}
    while pos < len(text):
        match = TOKEN_RE.match(text, pos)
        if match is None:
            raise ValueError(f"cannot tokenize at offset {pos}")
        kind = match.lastgroup
        value = match.group()
        if kind not in ("ws", "comment") and line not in directive_lines:
            tokens.append(Tok(kind, value, pos, match.end(), line, line not in skipped))
        line += value.count("\n")
        pos = match.end()
    return tokens


class Parser:
    """Finds the simple statements, their order inside each block, and the
    conditions of if, while and for inside function bodies."""

    def __init__(self, tokens):
        self.t = tokens
        self.statements = []  # (first, last) token indices of simple statements
        self.adjacent = []  # pairs of statements next to each other in a block
        self.conditions = []  # (first, last) token indices inside a header's parens
        self.headers = []  # (first, last) token indices of `if (...)`, `while (...)`, ...
        self.functions = []  # (first line, last line, name) of each function body

    def match(self, i):
        """Index of the bracket closing the one at i."""
        pairs = {"(": ")", "[": "]", "{": "}"}
        opener, depth = self.t[i].text, 0
        for j in range(i, len(self.t)):
            if self.t[j].text == opener:
                depth += 1
            elif self.t[j].text == pairs[opener]:
                depth -= 1
                if depth == 0:
                    return j
        raise ValueError("unbalanced brackets")

    def top(self):
        i = 0
        while i < len(self.t):
            if self.t[i].text == "{" and i > 0 and self.t[i - 1].text in BODY_OPENERS:
                end = self.block(i)
                self.functions.append((self.t[i].line, self.t[end - 1].line, self.function_name(i)))
                i = end
            else:
                i += 1

    def function_name(self, body):
        """The name before the parameter list of the function whose body opens
        at `body` (a constructor's before its initialiser list)."""
        j = body - 1
        while j > 0:
            while self.t[j].text != ")" and j > 0:
                j -= 1
            depth = 0
            for k in range(j, -1, -1):
                if self.t[k].text == ")":
                    depth += 1
                elif self.t[k].text == "(":
                    depth -= 1
                    if depth == 0:
                        break
            name = self.t[k - 1]
            if k > 1 and self.t[k - 2].text in (":", ",") and name.kind == "ident":
                j = k - 2  # an initialiser: the parameter list is further back
                continue
            return name.text if name.kind == "ident" else ""
        return ""

    def block(self, i):
        end = self.match(i)
        j = i + 1
        previous = None
        while j < end:
            if self.t[j].text in ("case", "default"):
                while self.t[j].text != ":":
                    j += 1
                j += 1
                previous = None
                continue
            first = j
            j, simple = self.statement(j)
            if simple:
                current = (first, j - 1)
                if previous is not None:
                    self.adjacent.append((previous, current))
                previous = current
            else:
                previous = None
        return end + 1

    def skip_attributes(self, j):
        while self.t[j].text == "[[":
            while self.t[j].text != "]]":
                j += 1
            j += 1
        return j

    def statement(self, j):
        """Parses the statement at j: (index after it, whether it is simple)."""
        text = self.t[j].text
        if text == "{":
            return self.block(j), False
        if text in ("if", "while", "for", "switch"):
            keyword = j
            if self.t[j + 1].text == "constexpr":
                j += 1
            open_paren = j + 1
            close = self.match(open_paren)
            self.headers.append((keyword, close))
            if text in ("if", "while"):
                self.conditions.append((open_paren + 1, close - 1))
            elif text == "for":
                parts, depth, start = [], 0, open_paren + 1
                for k in range(open_paren + 1, close):
                    if self.t[k].text in "([{":
                        depth += 1
                    elif self.t[k].text in ")]}":
                        depth -= 1
                    elif self.t[k].text == ";" and depth == 0:
                        parts.append((start, k - 1))
                        start = k + 1
                if len(parts) == 2 and parts[1][0] <= parts[1][1]:
                    self.conditions.append(parts[1])
            j = self.skip_attributes(close + 1)
            j, _ = self.body(j)
            if text == "if" and j < len(self.t) and self.t[j].text == "else":
                j, _ = self.body(self.skip_attributes(j + 1))
            return j, False
        if text == "do":
            j, _ = self.body(j + 1)
            close = self.match(j + 1)
            self.headers.append((j, close))
            self.conditions.append((j + 2, close - 1))
            return close + 2, False
        depth = 0
        first = j
        while True:
            tok = self.t[j].text
            if tok in "([{":
                depth += 1
            elif tok in ")]}":
                depth -= 1
            elif tok == ";" and depth == 0:
                self.statements.append((first, j))
                return j + 1, True
            j += 1

    def body(self, j):
        """A control statement's body: a block, or one statement of its own."""
        return self.statement(j)


def number_change(text):
    digits = re.match(r"(0[xX][0-9a-fA-F']+|\d[\d']*)(.*)", text)
    value = int(digits.group(1).replace("'", ""), 0)
    new = 1 if value == 0 else 0 if value == 1 else value + 1
    return str(new) + digits.group(2)


def canonical(text):
    """A key's text as its tokens, one space apart: the same however the
    formatter breaks or joins its lines."""
    out, pos = [], 0
    while pos < len(text):
        match = TOKEN_RE.match(text, pos)
        if match is None:
            out.append(text[pos])
            pos += 1
            continue
        if match.lastgroup not in ("ws", "comment"):
            out.append(match.group())
        pos = match.end()
    return " ".join(out)


def generate(root, relpath):
    """The mutants of one file: dicts with the span replaced and the change."""
    path = os.path.join(root, relpath)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    tokens = tokenize(text)
    parser = Parser(tokens)
    parser.top()
    lines = text.split("\n")
    mutants = []

    def line_key(line):
        """The changed line as the list of equivalents names it: its text,
        behind the name of the function it is in, and its place among the
        function's lines of the same text when there are several."""
        own = lines[line - 1].strip()
        for first, last, name in parser.functions:
            if first <= line <= last:
                same = [n for n in range(first, last + 1) if lines[n - 1].strip() == own]
                place = f" #{same.index(line) + 1}" if len(same) > 1 else ""
                return f"{name}: {own}{place}"
        return own

    # A mutant inside a statement or a control header is keyed by all of it,
    # not by its first line: renaming changes where the formatter breaks a
    # statement, and a first line alone may be shared by different ones.
    units = sorted(parser.statements + parser.headers)
    unit_tokens = {u: " ".join(tokens[k].text for k in range(u[0], u[1] + 1)) for u in units}

    def innermost(first, last):
        around = [u for u in units if u[0] <= first and last <= u[1]]
        return min(around, key=lambda u: u[1] - u[0]) if around else None

    def unit_key(unit):
        """The unit as the list of equivalents names it: its text on one
        line, behind the name of the function it is in, and
        its place among the function's units of the same text when there are
        several."""
        own = tokens[unit[0]].text
        for k in range(unit[0] + 1, unit[1] + 1):
            gap = text[tokens[k - 1].end:tokens[k].start]
            broken = "\n" in gap and (tokens[k - 1].text in "([" or tokens[k].text in ")]")
            own += ("" if not gap or broken else " ") + tokens[k].text
        line = tokens[unit[0]].line
        for first, last, name in parser.functions:
            if first <= line <= last:
                same = [u for u in units if first <= tokens[u[0]].line <= last
                        and unit_tokens[u] == unit_tokens[unit]]
                place = f" #{same.index(unit) + 1}" if len(same) > 1 else ""
                return f"{name}: {own}{place}"
        return own

    def add(first, last, replacement, change, token_text=None, unit=None):
        if not all(tokens[k].mutable for k in range(first, last + 1)):
            return
        start, end = tokens[first].start, tokens[last].end
        line = tokens[first].line
        unit = unit or innermost(first, last)
        if token_text is not None:
            if unit is None:
                same = [t for t in tokens if t.line == line and t.text == token_text]
            else:
                same = [t for t in tokens[unit[0]:unit[1] + 1] if t.text == token_text]
            if len(same) > 1:
                index = 1 + [t.start for t in same].index(start)
                change = change.replace(f"'{token_text}'", f"'{token_text}'#{index}", 1)
        mutants.append({
            "file": relpath, "line": line, "text": line_key(line) if unit is None else unit_key(unit),
            "start": start, "end": end, "replacement": replacement, "change": change,
        })

    # Results swapped: a literal result flipped, any other one negated.
    return_literals = set()
    for first, last in parser.statements:
        if tokens[first].text != "return" or last - first < 2:
            continue
        expr = range(first + 1, last)
        source = " ".join(text[tokens[first + 1].start:tokens[last - 1].end].split())
        swapped = {"0": "1", "1": "0", "true": "false", "false": "true"}
        if len(expr) == 1 and source in swapped:
            add(first + 1, last - 1, swapped[source], f"result '{source}' -> '{swapped[source]}'")
            return_literals.add(first + 1)
        elif source != "nullptr":
            add(first + 1, last - 1, "!(" + text[tokens[first + 1].start:tokens[last - 1].end] + ")",
                f"result '{source}' -> '!({source})'")

    for k, tok in enumerate(tokens):
        if tok.kind == "punct":
            spaced = (k > 0 and tokens[k - 1].end < tok.start and k + 1 < len(tokens)
                      and tok.end < tokens[k + 1].start)
            if tok.text in RELATIONAL and (tok.text not in ("<", ">") or spaced):
                new = RELATIONAL[tok.text]
                add(k, k, new, f"'{tok.text}' -> '{new}'", tok.text)
            elif tok.text in LOGICAL:
                new = LOGICAL[tok.text]
                add(k, k, new, f"'{tok.text}' -> '{new}'", tok.text)
            elif tok.text == "!":
                add(k, k, "", "'!' removed", "!")
        elif k in return_literals:
            continue
        elif tok.kind == "number":
            new = number_change(tok.text)
            add(k, k, new, f"'{tok.text}' -> '{new}'", tok.text)
        elif tok.text in ("true", "false"):
            new = "false" if tok.text == "true" else "true"
            add(k, k, new, f"'{tok.text}' -> '{new}'", tok.text)

    for first, last in parser.conditions:
        source = text[tokens[first].start:tokens[last].end]
        for value in ("true", "false"):
            if source != value:
                add(first, last, value, f"condition -> {value}")

    for first, last in parser.statements:
        add(first, last, "{}", "statement deleted")

    for (a_first, a_last), (b_first, b_last) in parser.adjacent:
        a = text[tokens[a_first].start:tokens[a_last].end]
        b = text[tokens[b_first].start:tokens[b_last].end]
        if a == b or not all(tokens[k].mutable for k in range(a_first, b_last + 1)):
            continue
        gap = text[tokens[a_last].end:tokens[b_first].start]
        add(a_first, b_last, b + gap + a, "swapped with the next statement", unit=(a_first, a_last))

    unique, seen = [], set()
    for m in mutants:
        key = (m["start"], m["end"], m["replacement"])
        if key not in seen:
            seen.add(key)
            m["id"] = hashlib.sha1(f"{relpath}:{m['start']}:{m['end']}:{m['replacement']}".encode()).hexdigest()[:16]
            unique.append(m)
    return unique


def stage_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "--", *FOLDERS], check=True,
                         capture_output=True, text=True).stdout.split()
    return sorted(f for f in out if f.endswith((".cpp", ".h")))


def fingerprint(root):
    """What the results depend on: every tracked file's content, as it stands."""
    files = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.decode().split("\0")
    digest = hashlib.sha1()
    for name in sorted(f for f in files if f):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            digest.update(name.encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(hashlib.sha1(f.read()).digest())
    return digest.hexdigest()[:16]


def load_equivalents(path):
    """(file, canonical unit text, change) -> (the text as written, reason)."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            file_part, _, rest = line.partition(" | ")
            fields = rest.rsplit(" | ", 2)
            if len(fields) != 3:
                sys.exit(f"{path}:{number}: want 'file | line | change | reason'")
            entries[(file_part.strip(), canonical(fields[0]), fields[1].strip())] = (fields[0].strip(), fields[2].strip())
    return entries


class Build:
    """How the native tree compiles the stage's objects and links its test
    build, rewritten for a worker's own copy."""

    def __init__(self, root, build):
        self.root, self.build = root, build
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
        link = subprocess.run(["ninja", "-C", build, "-t", "commands", LIBRARY], check=True,
                              capture_output=True, text=True).stdout.strip().split("\n")[-1]
        link = link.removeprefix(": && ").removesuffix(" && :")
        self.link = shlex.split(link)
        # Other targets (the recording build) compile the same sources: only
        # the objects the test build links count.
        linked = set(self.link)
        self.compile = {}
        for e in entries:
            rel = os.path.relpath(e["file"], root)
            if rel.split("/")[0] in FOLDERS and rel.endswith(".cpp"):
                args = shlex.split(e["command"])
                obj = args[args.index("-o") + 1]
                if obj in linked:
                    self.compile[rel] = (args, obj)
        # Which objects each source or header goes into.
        self.users = {}
        for rel, (_, obj) in self.compile.items():
            deps = subprocess.run(["ninja", "-C", build, "-t", "deps", obj], check=True,
                                  capture_output=True, text=True).stdout.split("\n")[1:]
            for dep in deps:
                dep = dep.strip()
                if dep.startswith(root + "/"):
                    self.users.setdefault(os.path.relpath(dep, root), set()).add(rel)

    def worker_commands(self, rel_changed, src, out):
        """The compile commands of the objects rel_changed goes into, and the
        link, for a worker whose sources are in src and output in out."""
        compiles, replaced = [], {}
        for rel in sorted(self.users.get(rel_changed, ())):
            args, obj = self.compile[rel]
            new_obj = os.path.join(out, obj.replace("/", "_"))
            replaced[obj] = new_obj
            cmd = []
            for a in args:
                if a == obj:
                    a = new_obj
                elif a.startswith("-I" + self.root):
                    a = "-I" + src + a[2 + len(self.root):]
                elif a == os.path.join(self.root, rel):
                    a = os.path.join(src, rel)
                cmd.append(a)
            compiles.append(cmd)
        link = [replaced.get(a, a) for a in self.link]
        link[link.index("-o") + 1] = os.path.join(out, "lib", os.path.basename(LIBRARY))
        return compiles, link


class Runner:
    def __init__(self, args, build, workers):
        self.args, self.build = args, build
        self.free = queue.Queue()
        for w in workers:
            self.free.put(w)

    def suites(self, folder):
        # The suite of the mutated folder first.
        own = f"{folder}_tests"
        return [own] + [s for s in SUITES if s != own] if own in SUITES else list(SUITES)

    def run_suites(self, out, folder, limit):
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(out, "lib"), GTEST_FAIL_FAST="1")
        env.pop("ORLO_FAULT_SWEEP", None)
        deadline = time.monotonic() + limit
        for suite in self.suites(folder):
            left = deadline - time.monotonic()
            if left <= 0:
                return "timed out", suite
            try:
                proc = subprocess.run([os.path.join(self.build.build, "bin", suite), "--gtest_brief=1"],
                                      env=env, capture_output=True, text=True, timeout=left,
                                      start_new_session=True)
            except subprocess.TimeoutExpired:
                return "timed out", suite
            if proc.returncode != 0:
                failed = re.findall(r"^\[  FAILED  \] (\S+)", proc.stdout, re.M)
                return "killed", f"{suite} {failed[0] if failed else 'exit ' + str(proc.returncode)}"
        return "survived", ""

    def run(self, mutant):
        worker = self.free.get()
        try:
            return self.run_in(worker, mutant)
        finally:
            self.free.put(worker)

    def run_in(self, worker, mutant):
        src, out = os.path.join(worker, "src"), os.path.join(worker, "out")
        path = os.path.join(src, mutant["file"])
        with open(path, encoding="utf-8") as f:
            original = f.read()
        started = time.monotonic()
        mutated = original[:mutant["start"]] + mutant["replacement"] + original[mutant["end"]:]
        compiles, link = self.build.worker_commands(mutant["file"], src, out)
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(mutated)
            for cmd in compiles + [link]:
                proc = subprocess.run(cmd, cwd=self.build.build, capture_output=True, text=True)
                if proc.returncode != 0:
                    return dict(mutant, result="did not build", by="",
                                seconds=round(time.monotonic() - started, 2))
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        result, by = self.run_suites(out, mutant["file"].split("/")[0], self.args.timeout)
        return dict(mutant, result=result, by=by, seconds=round(time.monotonic() - started, 2))


def prepare_worker(root, work, index):
    worker = os.path.join(work, f"w{index}")
    shutil.rmtree(worker, ignore_errors=True)
    for d in SOURCE_DIRS:
        if not os.path.isdir(os.path.join(root, d)):
            continue
        shutil.copytree(os.path.join(root, d), os.path.join(worker, "src", d))
    os.makedirs(os.path.join(worker, "out", "lib"))
    return worker


def key(m):
    return (m["file"], canonical(m["text"]), m["change"])


def describe(m):
    return f"{m['file']}:{m['line']}: {m['text']} | {m['change']}"


def report(results, equivalents, generated, args, seconds, selected):
    rows = {}
    unlisted, listed = [], []
    for m in results:
        folder = m["file"].split("/")[0]
        row = rows.setdefault(folder, dict.fromkeys(
            ("mutants", "killed", "timed out", "survived", "equivalent", "did not build"), 0))
        row["mutants"] += 1
        result = m["result"]
        if result == "survived":
            entry = equivalents.get(key(m))
            if entry is None:
                unlisted.append(m)
            else:
                result = "equivalent"
                listed.append((m, entry[1]))
        row[result] += 1
    total = dict.fromkeys(next(iter(rows.values())).keys(), 0) if rows else {}
    for row in rows.values():
        for k, v in row.items():
            total[k] += v

    def score(row):
        detected = row["killed"] + row["timed out"]
        counted = detected + row["survived"]
        return f"{100.0 * detected / counted:.1f} %" if counted else "-"

    what = (f"a sample of {len(selected)}, seed {args.seed}" if args.sample else f"all {len(selected)}")
    print(f"mutation: {generated} mutants of {', '.join(f + '/' for f in FOLDERS)}"
          f"{' (' + args.file + ')' if args.file else ''}, {what}, {args.jobs} jobs, {seconds:.0f} s")
    cols = ("mutants", "killed", "timed out", "survived", "equivalent", "did not build")
    print(f"  {'folder':<8}" + "".join(f"{c:>15}" for c in cols) + f"{'score':>10}")
    for folder in sorted(rows) + ["total"]:
        row = rows.get(folder, total)
        print(f"  {folder:<8}" + "".join(f"{row[c]:>15}" for c in cols) + f"{score(row):>10}")
    print("score: (killed + timed out) / (built - equivalent)")
    for m, reason in sorted(listed, key=lambda x: (x[0]["file"], x[0]["line"])):
        if args.verbose:
            print(f"  equivalent: {describe(m)}  ({reason})")
    for m in sorted(unlisted, key=lambda x: (x["file"], x["line"])):
        print(f"  survivor not in tests/mutation-equivalent.txt: {describe(m)}")
    return unlisted


def main():
    ap = argparse.ArgumentParser(prog="mutate.sh", description=__doc__)
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--sample", type=int, default=0, help="run a sample of N mutants")
    ap.add_argument("--seed", default="0", help="the sample's seed")
    ap.add_argument("--file", help="only the mutants of this file (e.g. port/port.cpp)")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds for the suites of one mutant")
    ap.add_argument("--match", help="only the mutants whose line, as printed, this regex matches")
    ap.add_argument("--list", action="store_true", help="print the mutants, run nothing")
    ap.add_argument("--verbose", action="store_true", help="also print the survivors found in the list")
    ap.add_argument("--equivalents", required=True)
    args = ap.parse_args()

    files = stage_files(args.root)
    if args.file:
        if args.file not in files:
            sys.exit(f"mutate.sh: {args.file} is not a source of {', '.join(FOLDERS)}")
        files = [args.file]
    mutants = [m for f in files for m in generate(args.root, f)]
    if args.match:
        mutants = [m for m in mutants if re.search(args.match, describe(m))]
    equivalents = load_equivalents(args.equivalents)
    # An entry that no mutant matches is stale, or keyed unlike the mutants:
    # found without running any, so every sample checks the whole list.
    if not args.match:
        generated = {key(m) for m in mutants}
        stale = sorted(k for k in equivalents if k[0] in files and k not in generated)
        for k in stale:
            print(f"  entry of tests/mutation-equivalent.txt no mutant matches: "
                  f"{k[0]} | {equivalents[k][0]} | {k[2]}")
        if stale:
            return 1
    if args.list:
        for m in mutants:
            print(describe(m))
        print(f"{len(mutants)} mutants")
        return 0
    selected = mutants
    if args.sample and args.sample < len(mutants):
        rng = random.Random(int(hashlib.sha1(args.seed.encode()).hexdigest(), 16))
        selected = sorted(rng.sample(mutants, args.sample), key=lambda m: (m["file"], m["start"]))

    build = Build(args.root, args.build)
    os.makedirs(args.work, exist_ok=True)
    results_path = os.path.join(args.work, f"results-{fingerprint(args.root)}.jsonl")
    done = {}
    if os.path.exists(results_path):
        with open(results_path, encoding="utf-8") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except json.JSONDecodeError:
                    continue  # a line cut short by an interrupted run
                done[r["id"]] = r
    todo = [m for m in selected if m["id"] not in done]
    if len(todo) < len(selected):
        print(f"mutation: {len(selected) - len(todo)} results kept from an interrupted run")

    started = time.monotonic()
    workers = [prepare_worker(args.root, args.work, i) for i in range(max(1, min(args.jobs, len(todo) or 1)))]
    runner = Runner(args, build, workers)
    # The unchanged stage, linked as a mutant is, must pass.
    compiles, link = build.worker_commands("", os.path.join(workers[0], "src"), os.path.join(workers[0], "out"))
    subprocess.run(link, cwd=build.build, check=True)
    result, by = runner.run_suites(os.path.join(workers[0], "out"), "", args.timeout)
    if result != "survived":
        sys.exit(f"mutate.sh: the unchanged stage fails its suites ({result}: {by})")

    with open(results_path, "a", encoding="utf-8") as log, \
            concurrent.futures.ThreadPoolExecutor(max_workers=len(workers)) as pool:
        for r in pool.map(runner.run, todo):
            done[r["id"]] = r
            log.write(json.dumps(r) + "\n")
            log.flush()
    results = [done[m["id"]] for m in selected]
    unlisted = report(results, equivalents, len(mutants), args, time.monotonic() - started, selected)
    if not (args.sample or args.file or args.match):
        survivors = {key(m) for m in results if m["result"] == "survived"}
        for k in sorted(set(equivalents) - survivors):
            print(f"  entry of tests/mutation-equivalent.txt no mutant survives: "
                  f"{k[0]} | {equivalents[k][0]} | {k[2]}")
    return 1 if unlisted else 0


if __name__ == "__main__":
    sys.exit(main())
