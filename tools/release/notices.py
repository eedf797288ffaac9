"""The components of others that a package carries, found in the package itself.

A PE image's origins are the source files that the line tables of its DWARF
debug information name (its own, or those of its symbols file), and the names
of its COFF symbol table (the static GCC runtime libraries carry no line
tables, their functions' names show them). Every source file is either ours or
belongs to a component below; a file of neither is reported, so that a new
dependency cannot ship without its notice. Any other file of a package must be
ours: the same bytes as a file of the source tree or one the build made from it.

To add a component: a row in COMPONENTS (the first row whose pattern matches
a path wins, so a part with a licence of its own comes before its whole) and
its licence text in notices/ID.txt.
"""

import os
import re
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Component:
    id: str
    name: str
    licence: str  # SPDX expression
    debian: str  # the Debian package it is built from, for its version
    paths: list = field(default_factory=list)
    symbols: list = field(default_factory=list)

    def notice(self):
        with open(os.path.join(HERE, 'notices', self.id + '.txt'), encoding='utf-8') as f:
            return f.read()


COMPONENTS = [
    Component('gcc-runtime', 'GCC runtime libraries (libstdc++, libgcc, libssp) and GCC headers',
              'GPL-3.0-or-later WITH GCC-exception-3.1', 'g++-mingw-w64-x86-64-posix',
              paths=[r'^/usr/lib/gcc/x86_64-w64-mingw32/[^/]+/include/', r'/libstdc\+\+-v3/', r'/libgcc/',
                     r'/libssp/'],
              symbols=[r'^_ZNSt', r'^_ZNKSt', r'^_ZSt', r'^__cxa_', r'^__gxx_personality', r'^_Unwind_',
                       r'^__gcc_personality', r'^_GCC_specific_handler$', r'^___chkstk_ms$',
                       r'^__stack_chk_', r'^__[a-z0-9]+_chk$', r'^__chk_fail$']),
    Component('winpthreads', 'winpthreads (POSIX threads for Windows, mingw-w64)',
              'MIT AND BSD-3-Clause AND LicenseRef-Public-Domain', 'mingw-w64-x86-64-dev',
              paths=[r'/mingw-w64-libraries/winpthreads/'], symbols=[r'^pthread_']),
    # Debian builds mingw-w64 in /build: its assembler sources keep only their
    # names there.
    Component('mingw-w64', 'mingw-w64 runtime (C run-time start-up and library) and Windows headers',
              'ZPL-2.1 AND LicenseRef-Public-Domain AND LicenseRef-Lucent', 'mingw-w64-x86-64-dev',
              paths=[r'/mingw-w64-crt/', r'^/usr/share/mingw-w64/include/', r'^/usr/x86_64-w64-mingw32/include/',
                     r'^/build/[^/]+\.[sS]$']),
    Component('nlohmann-json', 'JSON for Modern C++ (nlohmann/json)', 'MIT', 'nlohmann-json3-dev',
              paths=[r'/nlohmann/']),
    Component('cli11', 'CLI11 (command line parser)', 'BSD-3-Clause', 'libcli11-dev',
              paths=[r'/CLI/[^/]+\.hpp$']),
    Component('googletest', 'GoogleTest and GoogleMock', 'BSD-3-Clause', 'googletest',
              paths=[r'/googletest/', r'/googlemock/', r'/gtest/', r'/gmock/']),
]

# Our own sources as the debug information names them: the source folder is
# "." and the build folder "build" (the top-level list file maps them), and a
# unit's relative folders are joined to its compilation folder, the build
# folder. <built-in> is the compiler's own.
OURS = [r'^build/\./(src|sim|tools|tests|bench)/', r'^build/build/generated/', r'(^|/)<built-in>$']


def classify_path(path):
    """The component of a source file path, 'ours', or None."""
    for component in COMPONENTS:
        if any(re.search(p, path) for p in component.paths):
            return component.id
    if any(re.search(p, path) for p in OURS):
        return 'ours'
    return None


def classify_symbols(names):
    """The components whose functions the symbol names show."""
    found = set()
    for component in COMPONENTS:
        patterns = [re.compile(p) for p in component.symbols]
        if patterns and any(p.search(n) for n in names for p in patterns):
            found.add(component.id)
    return found


def by_id(component_id):
    return next(c for c in COMPONENTS if c.id == component_id)


def debian_version(package):
    try:
        import subprocess
        out = subprocess.run(['dpkg-query', '-W', '-f=${Version}', package], capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else ''
    except OSError:
        return ''


RULE = '=' * 78


def render(package_name, carriers):
    """THIRD-PARTY-NOTICES for a package: carriers maps a component id to the
    package's files that carry it."""
    ids = [c.id for c in COMPONENTS if c.id in carriers]
    lines = ['THIRD-PARTY-NOTICES', '',
             f'{package_name} carries, besides its own code (LICENSE), code of the components',
             'below, each under its own licence. The list is made from the binaries themselves:',
             'the source files that their debug information names, and their symbols.', '']
    for cid in ids:
        c = by_id(cid)
        lines.append(f'  {c.name}: {c.licence}')
    for cid in ids:
        c = by_id(cid)
        version = debian_version(c.debian)
        lines += ['', RULE, c.name, f'Licence: {c.licence}']
        if version:
            lines.append(f'Built from: Debian package {c.debian} {version}')
        lines.append('In: ' + ', '.join(sorted(carriers[cid])))
        lines += [RULE, '', c.notice().rstrip('\n')]
    return '\n'.join(lines) + '\n'


def parse(text):
    """The components a THIRD-PARTY-NOTICES file names: name -> (the files it
    says carry it, the text of its section)."""
    sections = text.split('\n' + RULE + '\n')
    found = {}
    # After the preamble, a section's head (name, licence, In:) and its text alternate.
    for head, body in zip(sections[1::2], sections[2::2]):
        rows = head.split('\n')
        carriers = next((r[4:].split(', ') for r in rows if r.startswith('In: ')), [])
        found[rows[0]] = (set(carriers), body)
    return found
