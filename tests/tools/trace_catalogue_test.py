#!/usr/bin/env python3
"""The trace catalogue reads the statements of the error macros as it reads
ORV_TRACE statements: each with the flag, layout and arguments its macro
writes, none inside a macro's own definition, each number checked against the
ranges of its file. The build's table of layouts, which the tests check every
written message against, comes from the same reading."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOL = os.path.join(ROOT, "tools", "trace_catalogue.py")

sys.path.insert(0, os.path.dirname(TOOL))
import trace_catalogue  # noqa: E402

TRACE_H = """// Ranges:
//   unit/first   10..19  40..49
"""

UNIT = r'''
#define LOCAL_MACRO(expr) \
    ORV_TRACE_I(TRACE_ERROR, kApiUnit, number, "inside a definition", expr)
#define ONE_LINE ORV_RETURN_IF_FAILED_MSG(kApiUnit, 99, "on the define's line", x)

HRESULT F()
{
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 10, "a: %!HRESULT!", Call());
    ORV_RETURN_HR_IF_FAILED_MSG(E_NOT_FOUND, kApiUnit, 11, "b 0x%08X", Call(1, 2));
    ORV_RETURN_IF_NULL_ALLOC_MSG(kApiUnit, 12, "c", p);
    ORV_RETURN_IF_NULL_ALLOC_MSG_I(kApiUnit, 13, "d %u bytes", cb, p);
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 41, "e: %d", ::CreateThing(a, b));
    ORV_TRACE(TRACE_INFO, kApiUnit, 14, "f");
    return S_OK;
}
'''


def write_tree(root, unit_text, header=TRACE_H):
    os.makedirs(os.path.join(root, "trace"))
    os.makedirs(os.path.join(root, "unit"))
    with open(os.path.join(root, "trace", "trace.h"), "w") as f:
        f.write(header)
    with open(os.path.join(root, "unit", "first.cpp"), "w") as f:
        f.write(unit_text)


def table_rows(src):
    out = os.path.join(src, "table.inc")
    subprocess.run([sys.executable, TOOL, "--src", src, "--table", out], check=False, capture_output=True)
    rows = {}
    with open(out) as f:
        table = f.read()
    for number, flag, layout in re.findall(r'ORV_TRACE_LAYOUT\(kApiUnit, (\d+), (\w+), "(\w*)"', table):
        rows[int(number)] = (flag, layout)
    return rows


class ErrorMacros(unittest.TestCase):
    def test_each_macro_gives_its_statement_with_the_layout_it_writes(self):
        with tempfile.TemporaryDirectory() as src:
            write_tree(src, UNIT)
            rows = table_rows(src)
            self.assertEqual(rows, {
                10: ("TRACE_ERROR", "I"),
                11: ("TRACE_ERROR", "I"),
                12: ("TRACE_ERROR", ""),
                13: ("TRACE_ERROR", "I"),
                41: ("TRACE_ERROR", "I"),
                14: ("TRACE_INFO", ""),
            })
            statements = {s.number: s for s in trace_catalogue.collect(src)}
            # The traced values: the statement's own, then what the macro adds.
            self.assertEqual(statements[10].values, ["hr"])
            self.assertEqual(statements[11].values, ["hr"])
            self.assertEqual(statements[12].values, [])
            self.assertEqual(statements[13].values, ["cb"])
            self.assertEqual(statements[41].values, ["::GetLastError()"])
            self.assertEqual(statements[11].text, "b 0x%08X")
            self.assertNotIn(99, statements, "a statement on a #define's own line")
            self.assertEqual(sorted(statements), [10, 11, 12, 13, 14, 41],
                             "a statement inside a macro definition was listed")

    def test_a_number_outside_every_range_of_its_file_is_a_problem(self):
        with tempfile.TemporaryDirectory() as src:
            write_tree(src, UNIT.replace("kApiUnit, 41,", "kApiUnit, 30,"))
            problems = trace_catalogue.check(trace_catalogue.collect(src), trace_catalogue.file_ranges(src))
            self.assertEqual(len([p for p in problems if "number 30 is outside" in p]), 1, problems)
            self.assertFalse([p for p in problems if "number 41" in p or "number 10 " in p])

    def test_every_error_macro_of_the_module_is_known_to_the_catalogue(self):
        with open(os.path.join(ROOT, "src", "common", "hresult.h")) as f:
            header = f.read()
        defined = set(re.findall(r"#define (ORV_RETURN_\w*_MSG\w*)\(", header))
        self.assertTrue(defined)
        self.assertEqual(defined, set(trace_catalogue.RETURN_MACROS))


NAMED_UNIT = r'''
struct MethodTrace
{
    USHORT base;
    USHORT Entry() const { return base; }
    USHORT Exit() const { return base + 1; }
};
constexpr MethodTrace kFirstMethod{40};
constexpr MethodTrace kSecondMethod{42};

HRESULT Shared(const MethodTrace& trace)
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, trace.Entry(), "method entry");
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, trace.Exit(), "method result 0x%08X", hr);
}
HRESULT One() { return Shared(kFirstMethod); }
HRESULT Two() { return Shared(kSecondMethod); }

HRESULT Alpha()
{
    ORV_TRACE_I(TRACE_ERROR, kApiUnit, 10, "Open failed: %!HRESULT!", hr);
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 11, "Alpha exit");
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 12, "Alpha exit");
}
HRESULT Beta()
{
    ORV_TRACE_S(TRACE_ERROR, kApiUnit, 13, "Open failed: %ls", id);
    ORV_TRACE(TRACE_INFO, kStreamUnit, 10, "COrvWovApi::~COrvWovApi entry");
}
'''


ROUTINES = r'''
HRESULT Helper(int base)
{
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, base + 1, "helper: exit %d", base);
    return S_OK;
}

HRESULT Method()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 10, "Method: entry");
    if (!Ready()) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 11, "Method: not ready (no exit statement)");
        return E_FAIL;
    }
    ORV_TRACE(TRACE_ERROR, kApiUnit, 12, "Method: something failed");
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 13, "Method: exit %d", hr);
    return hr;
}

HRESULT Other()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 15, "Other: entry");
    return Helper(15);
}
'''


class Names(unittest.TestCase):
    """The header of message names that the tests expect messages by."""

    def names_of(self, unit_text):
        with tempfile.TemporaryDirectory() as src:
            write_tree(src, unit_text)
            out = os.path.join(src, "names.h")
            subprocess.run([sys.executable, TOOL, "--src", src, "--names", out], check=False, capture_output=True)
            with open(out) as f:
                header = f.read()
        found = {}
        namespace = None
        for line in header.splitlines():
            m = re.match(r"namespace (\w+) \{", line)
            if m:
                namespace = m.group(1)
            m = re.match(r"inline constexpr USHORT (\w+) = (\d+);", line)
            if m:
                found[(namespace, m.group(1))] = int(m.group(2))
        return found

    def test_a_name_is_the_text_then_the_instance_then_the_function_then_the_place(self):
        self.assertEqual(self.names_of(NAMED_UNIT), {
            ("api", "kMethodEntry_FirstMethod"): 40,
            ("api", "kMethodResult_FirstMethod"): 41,
            ("api", "kMethodEntry_SecondMethod"): 42,
            ("api", "kMethodResult_SecondMethod"): 43,
            ("api", "kOpenFailed_Alpha"): 10,
            ("api", "kOpenFailed_Beta"): 13,
            ("api", "kAlphaExit_1"): 11,
            ("api", "kAlphaExit_2"): 12,
            ("stream", "kCOrvWovApiDestructorCOrvWovApiEntry"): 10,
        })

    def test_a_statement_keeps_its_name_when_the_numbers_move(self):
        before = self.names_of(UNIT)
        after = self.names_of(UNIT.replace("kApiUnit, 14,", "kApiUnit, 15,"))
        self.assertEqual(before[("api", "kF")], 14)
        self.assertEqual(after[("api", "kF")], 15)
        self.assertEqual({k: v for k, v in before.items() if v != 14}, {k: v for k, v in after.items() if v != 15})


class TracedRoutines(unittest.TestCase):
    def routines(self, text):
        with tempfile.TemporaryDirectory() as src:
            write_tree(src, text)
            statements = trace_catalogue.collect(src)
            found = {name: ([e.number for e in entries], sorted(s.number for s in ends))
                     for name, entries, ends, _ in trace_catalogue.routines(statements)}
            return found, trace_catalogue.check(statements, trace_catalogue.file_ranges(src))

    def test_each_entry_is_ended_by_its_exits_and_its_stated_end_without_one(self):
        found, problems = self.routines(ROUTINES)
        # A helper's exit belongs to its caller; an error statement ends the
        # routine only where it says that no exit follows.
        self.assertEqual(found, {"Method": ([10], [11, 13]), "Other": ([15], [16])})
        self.assertFalse([p for p in problems if "traced routine" in p], problems)

    def test_a_routine_without_an_exit_or_with_two_entries_is_a_problem(self):
        _, problems = self.routines(ROUTINES.replace('"Method: exit %d"', '"Method: done %d"')
                                    .replace("TRACE_FUNCTION, kApiUnit, 13,", "TRACE_INFO, kApiUnit, 13,"))
        self.assertEqual(len([p for p in problems if "Method has no exit statement" in p]), 1, problems)
        _, problems = self.routines(ROUTINES.replace('"helper: exit %d"', '"helper: entry %d"'))
        self.assertEqual(len([p for p in problems if "has 2 entry statements" in p]), 1, problems)


if __name__ == "__main__":
    unittest.main()
