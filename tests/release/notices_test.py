#!/usr/bin/env python3
"""The kit's LICENSE and THIRD-PARTY-NOTICES against what the kit contains.

The kit the fixture packed passes package.py's check; each way a package can
go wrong is then made from it and must be reported: a component of others
unnamed, named for the wrong files, named without its licence text, named
though nothing carries it, another LICENSE, a file of nobody's, and a binary
with code from a library that no component names, which packing refuses.
    notices_test.py BUILD_DIR PACKAGES C_COMPILER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, 'tools', 'release'))
import notices  # noqa: E402
import package  # noqa: E402

build, packages = (os.path.abspath(a) for a in sys.argv[1:3])
compiler = sys.argv[3]
kit = next(os.path.join(packages, n) for n in sorted(os.listdir(packages)) if n.endswith('-win64.zip'))
symbols = kit[:-4] + '-symbols.zip'
top = os.path.basename(kit)[:-4]
failures = []


def expect(what, problems, needle):
    if needle is None:
        ok = not problems
    else:
        ok = any(needle in p for p in problems)
    print('%s: %s' % ('ok' if ok else 'FAIL', what))
    for p in problems:
        print('    ' + p)
    if not ok:
        failures.append(what)


def variant(tmp, name, change):
    """A copy of the kit ZIP with its entries changed: change(entries) edits a
    dict of path (below the top folder) -> bytes."""
    with zipfile.ZipFile(kit) as z:
        entries = {n.split('/', 1)[1]: z.read(n) for n in z.namelist()}
    change(entries)
    folder = os.path.join(tmp, name, top)
    for rel, data in entries.items():
        os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
        with open(os.path.join(folder, rel), 'wb') as f:
            f.write(data)
    path = os.path.join(tmp, name, top + '.zip')
    package.write_zip(path, folder, top, package.source_date_epoch(SOURCE))
    shutil.rmtree(folder)
    return path


def edit_notices(entries, edit):
    entries[package.NOTICES] = edit(entries[package.NOTICES].decode()).encode()


def drop_section(text, name):
    rule = '\n' + notices.RULE + '\n'
    parts = text.split(rule)
    at = next(i for i in range(1, len(parts), 2) if parts[i].split('\n')[0] == name)
    return rule.join(parts[:at] + parts[at + 2:])


def drop_last_carrier(text, name):
    rule = '\n' + notices.RULE + '\n'
    parts = text.split(rule)
    at = next(i for i in range(1, len(parts), 2) if parts[i].split('\n')[0] == name)
    rows = parts[at].split('\n')
    row = next(i for i, r in enumerate(rows) if r.startswith('In: '))
    rows[row] = rows[row].rsplit(', ', 1)[0] if ', ' in rows[row] else 'In: LICENSE'
    parts[at] = '\n'.join(rows)
    return rule.join(parts)


def by(cid):
    return notices.by_id(cid).name


with tempfile.TemporaryDirectory() as tmp:
    expect('the kit as packed: every file accounted for', package.check(kit, symbols, build), None)

    expect('CLI11 left out of the notices', package.check(variant(
        tmp, 'unnamed', lambda e: edit_notices(e, lambda t: drop_section(t, by('cli11')))), symbols, build),
        'does not name ' + by('cli11'))
    expect('nlohmann/json said to be in one binary fewer than carry it', package.check(variant(
        tmp, 'carriers', lambda e: edit_notices(e, lambda t: drop_last_carrier(t, by('nlohmann-json')))),
        symbols, build), 'THIRD-PARTY-NOTICES says %s is in' % by('nlohmann-json'))
    expect('the MIT text of nlohmann/json cut short', package.check(variant(
        tmp, 'text', lambda e: edit_notices(e, lambda t: t.replace(
            'The above copyright notice and this permission notice shall be included in all\n', '', 1))),
        symbols, build), 'lacks the licence text of ' + by('nlohmann-json'))
    expect('GoogleTest named though nothing carries it', package.check(variant(
        tmp, 'extra', lambda e: edit_notices(e, lambda t: t + '\n' + notices.RULE + '\n' + by('googletest') +
                                             '\nIn: bin/wovctl.exe\n' + notices.RULE + '\n\ntext\n')),
        symbols, build), 'names %s, which nothing in the package carries' % by('googletest'))
    expect('another LICENSE', package.check(variant(
        tmp, 'licence', lambda e: e.update({package.LICENSE: b'All rights reserved.\n'})), symbols, build),
        'no LICENSE, or not the source tree\'s')
    expect('a file of nobody\'s', package.check(variant(
        tmp, 'foreign', lambda e: e.update({'doc/borrowed.txt': b'text written by someone else\n'})), symbols, build),
        'doc/borrowed.txt is no file of the source tree')

    # A DLL of ours that inlines code of a library no component names: packing
    # refuses it and names the header; without that header it packs, its
    # notices naming what the compiler and the runtime brought; built without
    # debug information, nothing tells whose it is, and packing refuses it.
    work = os.path.join(tmp, 'new-dependency')
    os.makedirs(os.path.join(work, 'src', 'tools'))
    os.makedirs(os.path.join(work, 'vendor', 'newdep'))
    os.makedirs(os.path.join(work, 'build'))
    with open(os.path.join(work, 'vendor', 'newdep', 'newdep.h'), 'w') as f:
        f.write('static inline int newdep_twice(int x) { return 2 * x; }\n')
    with open(os.path.join(work, 'src', 'tools', 'probe.c'), 'w') as f:
        f.write('#ifdef WITH_NEWDEP\n#include <newdep/newdep.h>\n#endif\n'
                '__declspec(dllexport) int probe(int x)\n{\n#ifdef WITH_NEWDEP\n'
                '    return newdep_twice(x);\n#else\n    return x;\n#endif\n}\n')
    results = {}
    for label, flags in (('with', ['-g', '-DWITH_NEWDEP']), ('without', ['-g']), ('bare', ['-s'])):
        stage = os.path.join(work, label, 'stage')
        os.makedirs(os.path.join(stage, 'bin'))
        subprocess.run([compiler, '-O0', '-shared', '-static', '-I' + os.path.join(work, 'vendor'),
                        '-fdebug-prefix-map=%s=.' % os.path.join(work, 'src'),
                        '-fdebug-prefix-map=%s=build' % os.path.join(work, 'build'), *flags,
                        os.path.join(work, 'src', 'tools', 'probe.c'), '-o', os.path.join(stage, 'bin', 'probe.dll')],
                       cwd=os.path.join(work, 'build'), check=True)
        try:
            package.pack(stage, 'probe', os.path.join(work, label, 'out'), build, package.unsigned())
            with zipfile.ZipFile(os.path.join(work, label, 'out', 'probe.zip')) as z:
                results[label] = ('packed', z.read('probe/' + package.NOTICES).decode())
        except package.PackageError as e:
            results[label] = ('refused', str(e))
    state, said = results['with']
    expect('a binary with code from vendor/newdep/newdep.h is refused, the header named',
           [said] if state == 'refused' else [], 'newdep/newdep.h, which no component')
    state, said = results['without']
    named = notices.parse(said) if state == 'packed' else {}
    expect('the same binary without it packs, its notices naming the runtime it carries',
           [] if by('mingw-w64') in named and by('gcc-runtime') in named else [said], None)
    state, said = results['bare']
    expect('a binary without debug information, whose origin nothing tells, is refused',
           [said] if state == 'refused' else [], 'has no debug information to tell whose code it carries')

print('%d failed' % len(failures) if failures else 'every case reported as it must be')
sys.exit(1 if failures else 0)
