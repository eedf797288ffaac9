#!/usr/bin/env python3
"""The packer's judgement of where a file comes from, while other packings in
the build tree make and remove files of their own: a file that goes between
the index of the trees and the comparison is nobody's origin, and the one
that stays is still found.
    origins_test.py
"""
import os
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, 'tools', 'release'))
import package  # noqa: E402

failures = []
with tempfile.TemporaryDirectory() as top:
    source, build = os.path.join(top, 'source'), os.path.join(top, 'build')
    scratch = os.path.join(build, 'release-test', '.kit-scratch')
    os.makedirs(os.path.join(source, 'src'))
    os.makedirs(scratch)
    ours = b'a file of the source tree'
    passing = b'a file of another packing'  # of the same size as ours
    assert len(ours) == len(passing)
    with open(os.path.join(source, 'src', 'ours.txt'), 'wb') as f:
        f.write(ours)
    gone = os.path.join(scratch, 'passing.txt')
    with open(gone, 'wb') as f:
        f.write(passing)

    origins = package.Origins(source, build)
    origins._files_by_size()  # the index of both trees, as packing makes it first
    os.remove(gone)           # the other packing takes its scratch away
    try:
        if not origins.is_ours(ours):
            failures.append('the file of the source tree is no longer found as ours')
        if origins.is_ours(passing):
            failures.append('a file that went is taken for the origin of a package file')
        if origins.is_ours(b'of nobody at all, this long.'[:len(ours)]):
            failures.append('a file of nobody is taken for ours')
    except OSError as e:
        failures.append('a file that went stops the judgement: %s' % e)

for f in failures:
    print('FAIL: ' + f)
print('%d failure(s)' % len(failures))
sys.exit(1 if failures else 0)
