#!/usr/bin/env python3
"""The trace message catalogue of OrvWovApi.dll, made from the source.

Reads every ORV_TRACE* statement under src/, and every ORV_RETURN_*_MSG
statement of the error macros (src/common/hresult.h), which traces a failure
and returns in one, and writes docs/trace-catalogue.md: per source unit
(message GUID) each statement's number, flag, argument layout, arguments and
meaning (the statement's text), with the file it stands in.

  trace_catalogue.py [--src DIR] [--out FILE]   write the catalogue ('-': stdout)
  trace_catalogue.py --kit [--src DIR] [--out FILE]
                                                write the kit's copy, which names
                                                no source file
  trace_catalogue.py --check [--src DIR]        only check; exit 1 on a problem
  trace_catalogue.py --current FILE [--src DIR] check, and exit 1 unless FILE is
                                                the catalogue the source makes now
  trace_catalogue.py --table FILE [--src DIR]   write the statements' layouts as
                                                C++ rows, for the tests that check
                                                every message written against them
      [--routines FILE]                         and the traced routines of the API
                                                unit: each entry with the
                                                statements that end it, as C++ rows
  trace_catalogue.py --names FILE [--src DIR]   write a C++ header that names every
                                                message number, for the tests that
                                                expect a message: a new statement
                                                may take any free number, and the
                                                tests keep naming the one they mean

The checks: every number is a literal of 10 or more, unique within its unit and
inside one of the ranges that src/trace/trace.h gives its file; flags and units
are the known ones; the argument count fits the layout; every traced routine
of the API unit has one entry statement and an exit.

A traced routine is the function that holds its TRACE_FUNCTION statements
(for a statement shared through a helper's number parameter, the helper's
caller; through a table of numbers, one routine per table): the statement
whose text says "entry" enters it, the others are its exits, and a statement
of another flag whose text ends in "(no exit statement)" ends it where it
stated it writes no exit.
"""
import argparse
import os
import re
import sys

FLAGS = {
    "TRACE_ERROR": "0x01",
    "TRACE_WARNING": "0x02",
    "TRACE_INFO": "0x08",
    "TRACE_FUNCTION": "0x10",
    "TRACE_STREAM": "0x20",
}
LAYOUT_KINDS = {"S": "wide string", "I": "32-bit", "P": "64-bit"}
UNIT_NAMES = {"kModuleUnit": "module unit", "kApiUnit": "API unit", "kStreamUnit": "stream unit"}

STATEMENT = re.compile(r"\bORV_TRACE(?:_([A-Z]+))?\s*\(")

# The error macros that trace a failure and return (src/common/hresult.h), by
# name: (arguments before the unit, flag, layout, the traced values that the
# macro adds after the statement's own). Their arguments are [result,] unit,
# number, text, the statement's own values, then the expression tested.
RETURN_MACROS = {
    "ORV_RETURN_IF_FAILED_MSG": (0, "TRACE_ERROR", "I", ["hr"]),
    "ORV_RETURN_HR_IF_FAILED_MSG": (1, "TRACE_ERROR", "I", ["hr"]),
    "ORV_RETURN_IF_NULL_ALLOC_MSG": (0, "TRACE_ERROR", "", []),
    "ORV_RETURN_IF_NULL_ALLOC_MSG_I": (0, "TRACE_ERROR", "I", []),
    "ORV_RETURN_HR_IF_WIN32_FALSE_MSG": (1, "TRACE_ERROR", "I", ["::GetLastError()"]),
}
RETURN_STATEMENT = re.compile(r"\b(" + "|".join(RETURN_MACROS) + r")\s*\(")


def literal(text):
    return int(text, 0) if re.fullmatch(r"\d+|0x[0-9a-fA-F]+", text.strip()) else None


class Statement:
    def __init__(self, path, line, layout, args):
        self.path, self.line, self.layout = path, line, layout
        self.flag, self.unit, self.number_text = args[0], args[1], args[2]
        self.text = args[3] if len(args) > 3 else ""
        self.values = args[4:]
        self.number = literal(self.number_text)
        self.context = ""  # which instance of a shared statement this row is
        # The routine the statement belongs to: its function's position in the
        # file and name, and the table instance it is a row of.
        self.function_at, self.function, self.routine_context = None, "", ""

    def instance(self, number, context):
        other = Statement.__new__(Statement)
        other.__dict__.update(self.__dict__)
        other.number, other.context = number, context
        other.routine_context = context
        return other


FUNCTION_DEF = re.compile(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof"}


_definitions = {}


def enclosing_function(text, position):
    """(name, parameter names, start) of the last function defined before position."""
    if text not in _definitions:
        _definitions.clear()
        _definitions[text] = [m for m in FUNCTION_DEF.finditer(text) if m.group(1) not in KEYWORDS]
    best = None
    for m in _definitions[text]:
        if m.end() > position:
            break
        best = m
    if not best:
        return None, [], 0
    params = [re.sub(r"=.*$", "", p).strip() for p in best.group(2).split(",")]
    names = [re.findall(r"(\w+)$", p)[0] if re.findall(r"(\w+)$", p) else "" for p in params]
    return best.group(1), names, best.start()


def table_of(text, arg, position, tables, visiting):
    """The tables that an argument expression names at a position."""
    m = re.fullmatch(r"(?:[\w:]*::)?k(\w+)", arg.strip())
    if m and m.group(1) in tables:
        return {m.group(1)}
    if not re.fullmatch(r"\w+", arg.strip()):
        return set()
    name = arg.strip()
    func, params, start = enclosing_function(text, position)
    bindings = [b for b in re.finditer(r"\b" + name + r"\s*=\s*(?:[\w:]*::)?k(\w+)\s*;", text[start:position])]
    if bindings:
        return {bindings[-1].group(1)} & set(tables)
    if name in params:
        return tables_for_function(text, func, params.index(name), tables, visiting)
    return set()


def tables_for_function(text, func, index, tables, visiting):
    """The tables passed as argument `index` to the calls of func in the file."""
    if (func, index) in visiting:
        return set()
    visiting = visiting | {(func, index)}
    found = set()
    for call in re.finditer(r"\b" + func + r"\s*\(", text):
        args, after = split_arguments(text, call.end())
        if not args or index >= len(args):
            continue
        if re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?\{", text[after:]):
            continue  # the definition itself
        found |= table_of(text, args[index], call.start(), tables, visiting)
    return found


def expand_number_tables(text, st, position):
    """A statement shared by several routines whose number comes from a table
    in its file: `constexpr T kName{base};` with accessors
    `USHORT Acc() const { return base + n; }`, used as `trace.Acc()`. The
    tables are those that reach the statement through the calls of the file."""
    m = re.fullmatch(r"(\w+)\.(\w+)\(\)", st.number_text)
    if not m:
        return None
    offsets = {name: int(n or 0) for name, n in
               re.findall(r"\b(\w+)\(\)\s*const\s*\{\s*return\s+base(?:\s*\+\s*(\d+))?\s*;", text)}
    if m.group(2) not in offsets:
        return None
    tables = dict(re.findall(r"constexpr\s+\w+\s+k(\w+)\s*\{\s*(\d+)\s*\}", text))
    names = table_of(text, m.group(1), position, tables, frozenset())
    return [st.instance(int(tables[n]) + offsets[m.group(2)], n) for n in sorted(names, key=lambda n: int(tables[n]))] or None


def expand_table_loop(text, st, position):
    """A statement in a loop over a static table whose rows carry the number:
    `for (const auto& row : kTable) ... ORV_TRACE(..., row.number, ...)`."""
    m = re.fullmatch(r"(\w+)\.(\w+)", st.number_text.strip())
    if not m:
        return None
    var, member = m.groups()
    loops = list(re.finditer(r"for\s*\(\s*(?:const\s+)?auto\s*&?\s*" + var + r"\s*:\s*(\w+)\s*\)", text[:position]))
    if not loops:
        return None
    table = loops[-1].group(1)
    d = re.search(r"struct\s*\{([^{}]*)\}\s*" + table + r"\s*\[\s*\]\s*=\s*\{(.*?)\};", text, re.S)
    if not d:
        return None
    members = [re.findall(r"(\w+)\s*$", f.strip())[0] for f in d.group(1).split(";") if f.strip()]
    if member not in members:
        return None
    index = members.index(member)
    rows = []
    for row in re.findall(r"\{([^{}]*)\}", d.group(2)):
        fields = [f.strip() for f in row.split(",")]
        if index < len(fields) and literal(fields[index]) is not None:
            others = ", ".join(f for i, f in enumerate(fields) if i != index)
            rows.append(st.instance(literal(fields[index]), others))
    return rows or None


def expand_parameters(text, st, position):
    """A statement in a helper whose number is one of the helper's parameters,
    called with literal numbers."""
    pm = re.fullmatch(r"([A-Za-z_]\w*)(?:\s*\+\s*(\d+))?", st.number_text.strip())
    if not pm:
        return None
    name, offset = pm.group(1), int(pm.group(2) or 0)
    # The function whose parameter list holds the name, defined before the statement.
    for fm in reversed(list(re.finditer(r"\b(\w+)\s*\(([^()]*\b" + name + r"\b[^()]*)\)\s*(?:noexcept\s*)?\{",
                                        text[:position]))):
        params = [p.strip() for p in fm.group(2).split(",")]
        index = next((i for i, p in enumerate(params) if re.search(r"\b" + name + r"$", p)), None)
        if index is None:
            continue
        rows = []
        for call in re.finditer(r"\b" + fm.group(1) + r"\s*\(", text):
            if call.start() == fm.start():
                continue
            args, _ = split_arguments(text, call.end())
            if args and index < len(args) and literal(args[index]) is not None:
                line = text.count("\n", 0, call.start()) + 1
                caller, _, caller_at = enclosing_function(text, call.start())
                row = st.instance(literal(args[index]) + offset, f"from {caller or 'line ' + str(line)}")
                # The statement belongs to the routine that calls the helper.
                row.function, row.function_at, row.routine_context = caller or "", caller_at, ""
                rows.append(row)
        return rows or None
    return None


def split_arguments(text, start):
    """The top-level arguments of the call whose '(' is at text[start-1]."""
    args, depth, current, i = [], 0, [], start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            quote, j = c, i + 1
            while j < len(text) and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            current.append(text[i:j + 1])
            i = j + 1
            continue
        if c == "/" and text.startswith("//", i):
            i = text.find("\n", i)
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                args.append("".join(current).strip())
                return args, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
            i += 1
            continue
        current.append(c)
        i += 1
    return None, len(text)


def string_value(literal):
    """The text of one or more adjacent string literals."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', literal)
    return "".join(parts) if parts else literal


def in_macro_definition(text, position):
    """Whether position lies in a #define, on its first line or a continued one."""
    start = text.rfind("\n", 0, position) + 1
    while True:
        if text[start:position].lstrip().startswith("#define"):
            return True
        if start == 0 or not text[:start - 1].rstrip(" \t").endswith("\\"):
            return False
        position = start - 1
        start = text.rfind("\n", 0, position) + 1


def statements_of(text):
    """(position, layout, [flag, unit, number, text, values...]) of every
    statement, in the order of the file."""
    found = []
    for m in STATEMENT.finditer(text):
        layout = m.group(1) or ""
        if layout == "GUARD" or in_macro_definition(text, m.start()):
            continue
        args, _ = split_arguments(text, m.end())
        if args and len(args) >= 4:
            found.append((m.start(), layout, args))
    for m in RETURN_STATEMENT.finditer(text):
        if in_macro_definition(text, m.start()):
            continue
        before, flag, layout, added = RETURN_MACROS[m.group(1)]
        args, _ = split_arguments(text, m.end())
        if not args or len(args) < before + 4:
            continue
        own = args[before + 3:-1]  # the statement's own values; the last argument is the expression tested
        found.append((m.start(), layout, [flag] + args[before:before + 3] + own + added))
    return sorted(found, key=lambda f: f[0])


def parse_file(path, rel):
    text = open(path, encoding="utf-8", errors="replace").read()
    _file_texts[rel] = text
    statements = []
    for start, layout, args in statements_of(text):
        line = text.count("\n", 0, start) + 1
        st = Statement(rel, line, layout, args)
        st.text = string_value(st.text)
        st.function, _, st.function_at = enclosing_function(text, start)
        if st.number is None:
            expanded = (expand_number_tables(text, st, start) or expand_table_loop(text, st, start) or
                        expand_parameters(text, st, start))
            if expanded:
                statements.extend(expanded)
                continue
        statements.append(st)
    return statements


def file_ranges(src):
    """{'api/lifecycle': [(10, 99)], ...} from the comment of trace.h, where each
    file is followed by one or more ranges."""
    ranges = {}
    try:
        header = open(os.path.join(src, "trace", "trace.h"), encoding="utf-8").read()
    except OSError:
        return ranges
    name = None
    for token in re.finditer(r"([a-z_]+/[a-z_]+)|(\d+)\.\.(\d+)", header):
        if token.group(1):
            name = token.group(1)
            ranges.setdefault(name, [])
        elif name:
            ranges[name].append((int(token.group(2)), int(token.group(3))))
    return ranges


def unit_guids(src):
    guids = {}
    try:
        body = open(os.path.join(src, "trace", "trace.cpp"), encoding="utf-8").read()
    except OSError:
        return guids
    for guid, name in re.findall(r"//\s*(\{[0-9A-Fa-f-]+\})\s*\n\s*const GUID (k\w+)", body):
        guids[name] = guid
    return guids


def collect(src):
    statements = []
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if f.endswith((".cpp", ".h")):
                path = os.path.join(root, f)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                if rel == "trace/trace.h":
                    continue
                statements.extend(parse_file(path, rel))
    return statements


NO_EXIT = "(no exit statement)"


def routines(statements):
    """[(name, entries, ends)] of the traced routines of the API unit, in
    source order: the statements that enter each routine, and those that end
    it (its exits, and the ends that state they write no exit)."""
    found = {}
    for st in statements:
        if st.unit != "kApiUnit" or st.number is None or st.function_at is None:
            continue
        if st.flag != "TRACE_FUNCTION" and not st.text.rstrip().endswith(NO_EXIT):
            continue
        key = (st.path, st.function_at, st.routine_context)
        r = found.setdefault(key, {"name": st.routine_context or st.function, "entries": [], "ends": [],
                                   "where": f"{st.path}:{st.line}"})
        if st.flag == "TRACE_FUNCTION" and re.search(r"\bentry\b", st.text):
            r["entries"].append(st)
        else:
            r["ends"].append(st)
    out = []
    for key in sorted(found, key=lambda k: (k[0], k[1], k[2])):
        r = found[key]
        if not r["entries"] and all(st.flag != "TRACE_FUNCTION" for st in r["ends"]):
            continue  # a function that only ends routines entered elsewhere
        name = r["name"]
        if r["entries"] and not st_context(r):
            # The routine as its entry statement names it.
            name = re.sub(r"[:\s]*\bentry\b.*$", "", r["entries"][0].text) or name
        out.append((name, r["entries"], r["ends"], r["where"]))
    return out


def st_context(r):
    return r["entries"][0].routine_context if r["entries"] else ""


def check(statements, ranges):
    problems, seen = [], {}
    for st in statements:
        where = f"{st.path}:{st.line}"
        if st.flag not in FLAGS:
            problems.append(f"{where}: unknown flag {st.flag}")
        if st.unit not in UNIT_NAMES:
            problems.append(f"{where}: unknown unit {st.unit}")
        if st.number is None:
            problems.append(f"{where}: message number is not a literal: {st.number_text}")
            continue
        if st.number < 10:
            problems.append(f"{where}: message number {st.number} is below 10")
        if len(st.values) != len(st.layout):
            problems.append(f"{where}: layout {st.layout or 'none'} takes {len(st.layout)} arguments, "
                            f"the statement gives {len(st.values)}")
        stem = re.sub(r"\.(cpp|h)$", "", st.path)
        if st.unit == "kApiUnit" and stem in ranges:
            if not any(low <= st.number <= high for low, high in ranges[stem]):
                shown = ", ".join(f"{low}..{high}" for low, high in ranges[stem])
                problems.append(f"{where}: number {st.number} is outside {stem}'s ranges {shown}")
        key = (st.unit, st.number)
        if key in seen:
            problems.append(f"{where}: number {st.number} of the {UNIT_NAMES.get(st.unit, st.unit)} "
                            f"is also used at {seen[key]}")
        else:
            seen[key] = where
    # Every traced routine of the API unit enters once and has an exit.
    for name, entries, ends, where in routines(statements):
        if len(entries) != 1:
            problems.append(f"{where}: the traced routine {name} has {len(entries)} entry statements, not one")
        if not any(st.flag == "TRACE_FUNCTION" for st in ends):
            problems.append(f"{where}: the traced routine {name} has no exit statement")
    # The flag table gives TRACE_WARNING one statement: the arming mutex
    # opened because creating it failed.
    warnings = [f"{st.path}:{st.line}" for st in statements if st.flag == "TRACE_WARNING"]
    if len(warnings) != 1:
        problems.append(f"TRACE_WARNING guards exactly one statement, not {len(warnings)}: {', '.join(warnings)}")
    return problems


def layout_text(st):
    if not st.layout:
        return "none"
    return st.layout


def arguments_text(st):
    return "; ".join(f"{LAYOUT_KINDS[k]} `{v}`" for k, v in zip(st.layout, st.values)) or "none"


def meaning(st):
    return f"{st.text} ({st.context})" if st.context else st.text


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def render(statements, guids, for_kit=False):
    # The kit holds no source: its copy names no source file and no command of
    # the source tree.
    intro = (["Every trace statement of OrvWovApi.dll. A message is identified by"] if for_kit else
             ["Every trace statement of OrvWovApi.dll, made from the source by `tools/trace_catalogue.py`",
              "(regenerate with `cmake --build build --target trace_catalogue`). A message is identified by"])
    out = ["# Trace message catalogue", ""] + intro + [
           "its unit's message GUID and its number; its arguments follow in the order of the layout, as",
           "typed values: 32-bit (4 bytes), 64-bit (8 bytes: a handle or pointer) or wide string (UTF-16",
           "with its terminator; a NULL string is written as \"NULL\"). Every statement writes at level 4",
           "(information) when its flag is enabled.", "",
           "| Flag | Bit | Selects |", "|---|---|---|",
           "| `TRACE_ERROR` | 0x01 | failures, with their HRESULT or Win32 error |",
           "| `TRACE_WARNING` | 0x02 | the arming mutex opened instead of created |",
           "| `TRACE_INFO` | 0x08 | notable events and data |",
           "| `TRACE_FUNCTION` | 0x10 | entry and exit of methods and steps; exits carry the result |",
           "| `TRACE_STREAM` | 0x20 | frame counts of the speech stream |", ""]
    for unit in ("kModuleUnit", "kApiUnit", "kStreamUnit"):
        mine = sorted((s for s in statements if s.unit == unit), key=lambda s: (s.number or 0, s.path, s.line))
        out.append(f"## {UNIT_NAMES[unit]} {guids.get(unit, '')}".rstrip())
        out.append("")
        out.append(f"{len(mine)} statements.")
        out.append("")
        out.append("| Number | Flag | Layout | Arguments | Meaning |" + ("" if for_kit else " Source |"))
        out.append("|---:|---|---|---|---|" + ("" if for_kit else "---|"))
        for s in mine:
            out.append(f"| {s.number if s.number is not None else s.number_text} | `{s.flag}` | {layout_text(s)} | "
                       f"{cell(arguments_text(s))} | {cell(meaning(s))} |" +
                       ("" if for_kit else f" `{s.path}:{s.line}` |"))
        out.append("")
    others = [s for s in statements if s.unit not in UNIT_NAMES]
    if others:
        out.append("## Statements of unknown units")
        out.append("")
        for s in others:
            out.append(("- " if for_kit else f"- `{s.path}:{s.line}` ") + f"{s.unit} {s.number_text}: {cell(s.text)}")
        out.append("")
    return "\n".join(out)


def render_table(statements):
    """One ORV_TRACE_LAYOUT(unit, number, flag, "layout", "source") row per
    statement with a literal number; the includer defines the macro."""
    out = ["// The trace statements of src/ with their argument layouts, made by",
           "// tools/trace_catalogue.py --table. Do not edit: the build remakes it.",
           "// ORV_TRACE_LAYOUT(unit, number, flag, layout, source)"]
    for s in sorted(statements, key=lambda s: (s.unit, s.number or 0)):
        if s.number is None or s.unit not in UNIT_NAMES or s.flag not in FLAGS:
            continue
        out.append(f'ORV_TRACE_LAYOUT({s.unit}, {s.number}, {s.flag}, "{s.layout}", "{s.path}:{s.line}")')
    return "\n".join(out) + "\n"


UNIT_NAMESPACES = {"kModuleUnit": "module", "kApiUnit": "api", "kStreamUnit": "stream"}


def camel(text):
    """CamelCase of the words of a text, without its format directives: the
    name a statement's own text gives it ("FinalConstruct exit: 0x%08X" is
    FinalConstructExit). A destructor's tilde reads as a word of its own."""
    text = re.sub(r"0x%[-+ #0-9.]*[a-zA-Z]+|%!\w+!|%[-+ #0-9.]*l*[a-zA-Z]", " ", text)
    text = text.replace("~", " destructor ")
    words = re.findall(r"[A-Za-z0-9]+", text)
    return "".join(w[0].upper() + w[1:] for w in words)


def statement_names(statements):
    """{(unit, number): name} for every statement with a literal number. A name
    is the statement's text, then the instance it is of a shared statement (the
    method of a table of numbers, the caller of a helper, the row of a loop).
    Where that still names several statements of a unit, each takes the
    function it stands in, or, where even that is shared, its place among them
    in the order of their numbers."""
    def context_of(st):
        context = re.sub(r"^from ", "", st.context)
        return context if re.fullmatch(r"[A-Za-z_]\w*", context) else camel(context)

    rows = [s for s in statements if s.number is not None and s.unit in UNIT_NAMES]
    names = {}
    for st in rows:
        names[(st.unit, st.number)] = "k" + (camel(st.text) or "Statement") + (
            "_" + context_of(st) if st.context else "")
    groups = {}
    for st in rows:
        groups.setdefault((st.unit, names[(st.unit, st.number)]), []).append(st)
    for (unit, name), group in groups.items():
        if len(group) < 2:
            continue
        group.sort(key=lambda st: st.number)
        functions = [_function_at(st.path, st.line) for st in group]
        distinct = all(functions) and len(set(functions)) == len(functions)
        for index, st in enumerate(group):
            names[(unit, st.number)] = name + "_" + (functions[index] if distinct else str(index + 1))
    return names


_file_texts = {}


def _function_at(path, line):
    """The function a statement of a file stands in, from the statement's line."""
    text = _file_texts.get(path)
    if text is None:
        return ""
    position = sum(len(l) + 1 for l in text.split("\n")[:line - 1])
    name, _, _ = enclosing_function(text, position)
    return name or ""


def render_names(statements):
    """A header of inline constants, one namespace per unit, each constant the
    number of one statement, with the statement's file and text beside it."""
    names = statement_names(statements)
    out = ["// The message numbers of the trace statements of src/, by name, made by",
           "// tools/trace_catalogue.py --names. Do not edit: the build remakes it.",
           "// A name is the statement's text in CamelCase, followed by the instance of",
           "// a shared statement (the method, caller or row it is written for).",
           "#pragma once", "", "#include <windows.h>", "", "namespace orv::test::trace_msg {"]
    for unit in ("kModuleUnit", "kApiUnit", "kStreamUnit"):
        mine = sorted((s for s in statements if s.unit == unit and s.number is not None),
                      key=lambda s: (names[(s.unit, s.number)], s.number))
        out.append("")
        out.append(f"namespace {UNIT_NAMESPACES[unit]} {{")
        for s in mine:
            text = " ".join(meaning(s).split())
            out.append(f"inline constexpr USHORT {names[(s.unit, s.number)]} = {s.number}; // {s.path}: {text}")
        out.append(f"}} // namespace {UNIT_NAMESPACES[unit]}")
    out.append("")
    out.append("} // namespace orv::test::trace_msg")
    return "\n".join(out) + "\n"


def render_routines(statements):
    """One ORV_TRACE_ROUTINE(unit, entry, end, "routine") row per statement
    that ends a traced routine of the API unit; the includer defines the
    macro."""
    out = ["// The traced routines of the API unit: each entry statement with every",
           "// statement that ends its routine, made by tools/trace_catalogue.py",
           "// --routines. Do not edit: the build remakes it.",
           "// ORV_TRACE_ROUTINE(unit, entry, end, routine)"]
    for name, entries, ends, _ in routines(statements):
        for entry in entries:
            for end in sorted(ends, key=lambda st: st.number):
                out.append(f'ORV_TRACE_ROUTINE(kApiUnit, {entry.number}, {end.number}, "{name}")')
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so that what includes it is not rebuilt."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=os.path.join(here, "..", "src"))
    parser.add_argument("--out", default=os.path.join(here, "..", "docs", "trace-catalogue.md"))
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--table")
    parser.add_argument("--names")
    parser.add_argument("--routines")
    parser.add_argument("--current", metavar="FILE")
    parser.add_argument("--kit", action="store_true", help="the kit's copy: no source lines")
    a = parser.parse_args()
    statements = collect(a.src)
    problems = check(statements, file_ranges(a.src))
    for p in problems:
        print(p, file=sys.stderr)
    if a.table or a.routines:
        if a.table:
            write_if_changed(a.table, render_table(statements))
        if a.routines:
            write_if_changed(a.routines, render_routines(statements))
        return 1 if problems else 0
    if a.names:
        write_if_changed(a.names, render_names(statements))
        return 1 if problems else 0
    if a.check:
        print(f"{len(statements)} trace statements, {len(problems)} problems")
        return 1 if problems else 0
    text = render(statements, unit_guids(a.src), a.kit)
    if a.current:
        try:
            with open(a.current, encoding="utf-8") as f:
                written = f.read()
        except OSError as e:
            print(f"cannot read {a.current}: {e.strerror}", file=sys.stderr)
            return 1
        if written != text:
            print(f"{a.current} is not the catalogue of the source; write it again with "
                  f"tools/trace_catalogue.py", file=sys.stderr)
            return 1
        print(f"{a.current} is current: {len(statements)} statements")
        return 1 if problems else 0
    if a.out == "-":
        sys.stdout.write(text)
    else:
        with open(a.out, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        print(f"wrote {a.out}: {len(statements)} statements")
    return 0


if __name__ == "__main__":
    sys.exit(main())
