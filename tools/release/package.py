#!/usr/bin/env python3
"""Release packages, the same bytes from the same sources in any folder at any time.

  package.py kit BUILD OUT [--keep-debug] [SIGNING]
      installs the kit component of the build tree BUILD into a fresh folder
      and packs it: OUT/OrvWovApi-VERSION-win64.zip and
      OUT/OrvWovApi-VERSION-win64-symbols.zip
  package.py pack STAGE NAME OUT --build BUILD [--keep-debug] [SIGNING]
      packs the folder STAGE (another package's files, such as the test
      bundle's) as OUT/NAME.zip and OUT/NAME-symbols.zip; STAGE is changed
  package.py sign DIR [SIGNING]
      signs every PE image under DIR
  package.py check ZIP [SYMBOLS_ZIP] --build BUILD
      checks a package against what it contains (the tests run it)
  package.py signing [SIGNING]
      checks the signing options alone (release.sh, before it builds)

Packing: every PE image (found by its header, whatever its name) gets its
debug information moved into NAME-symbols.zip, as X.debug at the place of X,
linked to it by a debug link (and by the build ID that our binaries carry),
and is stripped; LICENSE and THIRD-PARTY-NOTICES go to the top of both ZIPs,
the notices made from what the binaries contain (a file of unknown origin
stops the packing); the images are signed when a certificate is given; the
ZIP entries are in byte order of their paths, each dated SOURCE_DATE_EPOCH
(taken from the source tree's last commit when not set), mode 644 or 755.
--keep-debug packs the images as they are, without a symbols ZIP.

SIGNING: --sign-pkcs12 FILE, or --sign-cert FILE with --sign-key FILE (PEM or
DER), optionally --sign-password-file FILE and --timestamp URL (an RFC 3161
time-stamp server). Authenticode with SHA-256, by osslsigncode. Without a
certificate nothing is signed, and packing says so.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import notices  # noqa: E402
import pe  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LICENSE = 'LICENSE'
NOTICES = 'THIRD-PARTY-NOTICES'
BUILD_IDS = 'BUILD-IDS'


class PackageError(Exception):
    pass


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise PackageError('%s failed (%d):\n%s%s' % (' '.join(args), result.returncode, result.stdout,
                                                      result.stderr))
    return result.stdout


def cache_value(build, name):
    with open(os.path.join(build, 'CMakeCache.txt'), encoding='utf-8') as f:
        for line in f:
            m = re.match(r'%s:[A-Z]+=(.*)$' % re.escape(name), line.rstrip('\n'))
            if m:
                return m.group(1)
    raise PackageError('%s/CMakeCache.txt has no %s' % (build, name))


def source_date_epoch(source):
    value = os.environ.get('SOURCE_DATE_EPOCH')
    if value is None:
        try:
            value = run(['git', '-C', source, 'log', '-1', '--format=%ct']).strip()
        except (PackageError, OSError):
            raise PackageError('SOURCE_DATE_EPOCH is not set and %s is no git checkout to take it from' % source)
    if not value.isdigit():
        raise PackageError('SOURCE_DATE_EPOCH is not a number of seconds: %r' % value)
    return int(value)


def walk(top):
    """Every file under top, as paths relative to it with '/', in byte order."""
    found = []
    for root, dirs, files in os.walk(top):
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), top).replace(os.sep, '/'))
    return sorted(found, key=lambda p: p.encode())


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def pe_images(top):
    return [rel for rel in walk(top) if pe.is_pe(read(os.path.join(top, rel)))]


# --- symbols -----------------------------------------------------------------

def split_symbols(stage, symbols, objcopy):
    """Moves the debug information of every PE image under stage into
    symbols/<path>.debug and strips the image."""
    # objcopy stamps what it writes with the time unless told a time: 0, as the
    # linker leaves our own images.
    env = dict(os.environ, SOURCE_DATE_EPOCH='0')

    def split(rel):
        image = os.path.join(stage, rel)
        debug = os.path.join(symbols, rel + '.debug')
        os.makedirs(os.path.dirname(debug), exist_ok=True)
        run([objcopy, '--only-keep-debug', image, debug], env=env)
        stripped = image + '.stripped'
        run([objcopy, '--strip-all', '--add-gnu-debuglink=' + debug, image, stripped], env=env)
        shutil.copymode(image, stripped)
        os.replace(stripped, image)

    # Each image on its own: as many at once as there are processors (a test
    # bundle has a hundred), and the first failure stops the packing.
    processors = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.cpu_count()
    with concurrent.futures.ThreadPoolExecutor(max_workers=processors or 1) as pool:
        list(pool.map(split, pe_images(stage)))


def build_ids(stage, symbols):
    rows = []
    for rel in pe_images(stage):
        build_id = pe.Image(read(os.path.join(stage, rel))).build_id()
        if build_id and os.path.exists(os.path.join(symbols, rel + '.debug')):
            rows.append('%s  %s.debug\n' % (build_id, rel))
    return ''.join(rows)


# --- origins -----------------------------------------------------------------

class Origins:
    """Where each file of a package comes from: the components of others that
    its binaries carry, and the files of unknown origin."""

    def __init__(self, source, build, exclude=()):
        self.source, self.build = source, build
        self.exclude = [os.path.realpath(e) for e in exclude]
        self._index = None

    def _files_by_size(self):
        # Ours: every file of the source tree (less the build trees in it) and
        # every file the build made (less its Wine prefixes); folders that are
        # links (the build's views of the host's headers) are not followed.
        if self._index is None:
            self._index = {}
            for top in (self.source, self.build):
                for root, dirs, files in os.walk(top):
                    dirs[:] = [d for d in dirs if not self._skipped(os.path.join(root, d), top)]
                    for name in files:
                        path = os.path.join(root, name)
                        if os.path.islink(path):
                            continue
                        try:
                            size = os.path.getsize(path)
                        except OSError:
                            continue  # gone since the walk listed it
                        self._index.setdefault(size, []).append(path)
        return self._index

    def _skipped(self, path, top):
        real = os.path.realpath(path)
        if os.path.islink(path) or any(real == e or real.startswith(e + os.sep) for e in self.exclude):
            return True
        name = os.path.basename(path)
        if name == '.git' or name.startswith('wineprefix'):
            return True
        # A build tree inside the source tree is looked at only as the build.
        return top == self.source and os.path.exists(os.path.join(path, 'CMakeCache.txt')) and \
            os.path.realpath(path) != os.path.realpath(self.build)

    def is_ours(self, data):
        digest = hashlib.sha256(data).digest()

        def same(path):
            # Other packings may run in the build tree meanwhile: a file of
            # their scratch folders that went since the index was made is
            # nobody's origin.
            try:
                return hashlib.sha256(read(path)).digest() == digest
            except FileNotFoundError:
                return False

        return any(same(p) for p in self._files_by_size().get(len(data), []))

    def of_image(self, image_data, debug_data):
        """(component ids, unknown source paths) of a PE image, from its
        symbols file where it has one."""
        image = pe.Image(debug_data if debug_data is not None else image_data)
        found, unknown = set(), set()
        paths = pe.source_files(image)
        if not paths:
            unknown.add(None)  # a binary without line tables could be anyone's
        for path in paths:
            origin = notices.classify_path(path)
            if origin is None:
                unknown.add(path)
            elif origin != 'ours':
                found.add(origin)
        found |= notices.classify_symbols(image.symbols())
        return found, unknown

    def of_package(self, files, debug_of):
        """carriers (component id -> files) and problems, for files (package
        path -> bytes); debug_of(path) gives an image's symbols file or None."""
        carriers, problems = {}, []
        for rel, data in files.items():
            if rel in (LICENSE, NOTICES):
                continue
            if pe.is_pe(data):
                found, unknown = self.of_image(data, debug_of(rel))
                for cid in found:
                    carriers.setdefault(cid, set()).add(rel)
                if None in unknown:
                    problems.append('%s has no debug information to tell whose code it carries' % rel)
                for path in sorted(unknown - {None}):
                    if path.startswith((self.source + '/', self.build + '/')):
                        problems.append('%s names %s: the build\'s folders are not mapped away' % (rel, path))
                    else:
                        problems.append('%s carries code from %s, which no component of tools/release/notices.py '
                                        'names' % (rel, path))
            elif not self.is_ours(data):
                problems.append('%s is no file of the source tree and none the build made: whose is it?' % rel)
        return carriers, problems


# --- signing -----------------------------------------------------------------

def add_signing_options(parser):
    parser.add_argument('--sign-pkcs12', metavar='FILE')
    parser.add_argument('--sign-cert', metavar='FILE')
    parser.add_argument('--sign-key', metavar='FILE')
    parser.add_argument('--sign-password-file', metavar='FILE')
    parser.add_argument('--timestamp', metavar='URL')


def unsigned():
    """Options that give no certificate."""
    return argparse.Namespace(sign_pkcs12=None, sign_cert=None, sign_key=None, sign_password_file=None,
                              timestamp=None)


def signing_args(options):
    if options.sign_pkcs12 and (options.sign_cert or options.sign_key):
        raise PackageError('give --sign-pkcs12, or --sign-cert with --sign-key, not both')
    if bool(options.sign_cert) != bool(options.sign_key):
        raise PackageError('--sign-cert and --sign-key go together')
    if options.sign_pkcs12:
        args = ['-pkcs12', options.sign_pkcs12]
    elif options.sign_cert:
        args = ['-certs', options.sign_cert, '-key', options.sign_key]
    else:
        return None
    for path in (options.sign_pkcs12, options.sign_cert, options.sign_key, options.sign_password_file):
        if path and not os.path.isfile(path):
            raise PackageError('no such file: %s' % path)
    if options.sign_password_file:
        args += ['-readpass', options.sign_password_file]
    if options.timestamp:
        args += ['-ts', options.timestamp]
    return args + ['-h', 'sha256', '-n', 'OrvWovApi']


def check_signing(options):
    """The osslsigncode arguments of the signing options, None without a
    certificate; PackageError for options that do not go together."""
    args = signing_args(options)
    if args is None and (options.timestamp or options.sign_password_file):
        raise PackageError('--timestamp and --sign-password-file need a certificate')
    return args


def sign(top, options):
    """Signs every PE image under top; False when no certificate was given."""
    args = check_signing(options)
    if args is None:
        print('package: no signing certificate given (--sign-pkcs12, or --sign-cert and --sign-key): '
              'nothing is signed')
        return False
    for rel in pe_images(top):
        image = os.path.join(top, rel)
        signed = image + '.signed'
        run(['osslsigncode', 'sign'] + args + ['-in', image, '-out', signed])
        shutil.copymode(image, signed)
        os.replace(signed, image)
        print('package: signed %s' % rel)
    return True


# --- ZIP ---------------------------------------------------------------------

def zip_time(epoch):
    # ZIP keeps local times from 1980 on, without a zone, in steps of two
    # seconds: the UTC time of the epoch, so that the time zone of the machine
    # does not matter, an odd second rounded down as ZIP would.
    year, month, day, hour, minute, second = time.gmtime(max(epoch, 315532800))[:6]
    return year, month, day, hour, minute, second - second % 2


def write_zip(path, top, prefix, epoch, extra=()):
    """A ZIP of the files under top, each named prefix/<path>; extra adds
    (name, bytes) entries."""
    entries = [(prefix + '/' + rel, read(os.path.join(top, rel)),
                os.stat(os.path.join(top, rel)).st_mode & stat.S_IXUSR) for rel in walk(top)]
    entries += [(prefix + '/' + name, data, 0) for name, data in extra]
    entries.sort(key=lambda e: e[0].encode())
    stamp = zip_time(epoch)
    with zipfile.ZipFile(path + '.part', 'w') as z:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3  # Unix, so that the mode below counts
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=6)
    os.replace(path + '.part', path)


# --- commands ----------------------------------------------------------------

def pack(stage, name, out, build, options, keep_debug=False):
    source = SOURCE_DIR
    epoch = source_date_epoch(source)
    objcopy = cache_value(build, 'CMAKE_OBJCOPY')
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='.symbols-', dir=out)
    try:
        symbols = os.path.join(scratch, name)
        os.makedirs(symbols)
        if not keep_debug:
            split_symbols(stage, symbols, objcopy)
        shutil.copyfile(os.path.join(source, LICENSE), os.path.join(stage, LICENSE))
        files = {rel: read(os.path.join(stage, rel)) for rel in walk(stage)}

        def debug_of(rel):
            path = os.path.join(symbols, rel + '.debug')
            return read(path) if os.path.exists(path) else None

        origins = Origins(source, build, exclude=[stage, out])
        carriers, problems = origins.of_package(files, debug_of)
        if problems:
            raise PackageError('\n'.join(problems))
        text = notices.render(name, carriers).encode()
        with open(os.path.join(stage, NOTICES), 'wb') as f:
            f.write(text)
        sign(stage, options)
        made = [os.path.join(out, name + '.zip')]
        # The two ZIPs are written at once (zlib compresses outside the
        # interpreter's lock); each is the same whatever the other does.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            writes = [pool.submit(write_zip, made[0], stage, name, epoch)]
            if not keep_debug:
                made.append(os.path.join(out, name + '-symbols.zip'))
                writes.append(pool.submit(write_zip, made[1], symbols, name, epoch,
                                          extra=[(LICENSE, files[LICENSE]), (NOTICES, text),
                                                 (BUILD_IDS, build_ids(stage, symbols).encode())]))
            for write in writes:
                write.result()
        for path in made:
            print('package: wrote %s' % path)
    finally:
        shutil.rmtree(scratch)


def kit(build, out, options, keep_debug=False):
    build = os.path.abspath(build)
    name = 'OrvWovApi-%s-win64' % cache_value(build, 'CMAKE_PROJECT_VERSION')
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='.kit-', dir=out)
    try:
        stage = os.path.join(scratch, name)
        run(['cmake', '--install', build, '--component', 'kit', '--prefix', stage])
        pack(stage, name, out, build, options, keep_debug)
    finally:
        shutil.rmtree(scratch)


def check(zip_path, symbols_path, build):
    """What the tests ask of a package; returns the problems found."""
    problems = []
    source = SOURCE_DIR
    epoch = source_date_epoch(source)

    def entries(path):
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            if names != sorted(names, key=lambda n: n.encode()):
                problems.append('%s: the entries are not in byte order of their names' % path)
            for i in infos:
                if i.date_time != zip_time(epoch):
                    problems.append('%s: %s is dated %s, not SOURCE_DATE_EPOCH' % (path, i.filename, i.date_time))
            prefixes = {n.split('/', 1)[0] for n in names}
            if len(prefixes) != 1:
                problems.append('%s: not one top folder: %s' % (path, sorted(prefixes)))
            return {n.split('/', 1)[1]: z.read(n) for n in names if '/' in n and not n.endswith('/')}

    files = entries(zip_path)
    debug = entries(symbols_path) if symbols_path else {}
    for rel, data in sorted(files.items()):
        if not pe.is_pe(data):
            continue
        image = pe.Image(data)
        if image.timestamp:
            problems.append('%s: the PE header carries a time stamp (%d)' % (rel, image.timestamp))
        if not symbols_path:
            continue
        if image.debug_sections() or image.has_symbol_table():
            problems.append('%s: not stripped: %s' % (rel, ', '.join(image.debug_sections()) or 'symbol table'))
        link = image.debug_link()
        symbols = debug.get(rel + '.debug')
        if link != os.path.basename(rel) + '.debug' or symbols is None:
            problems.append('%s: debug link %r, and %s.debug is %s the symbols ZIP' %
                            (rel, link, rel, 'in' if symbols is not None else 'not in'))
            continue
        crc = image.section('.gnu_debuglink')[-4:]
        if zlib.crc32(symbols).to_bytes(4, 'little') != crc:
            problems.append('%s: the debug link\'s CRC does not match %s.debug' % (rel, rel))
        if pe.Image(symbols).build_id() != image.build_id():
            problems.append('%s: its build ID differs from that of %s.debug' % (rel, rel))
        if not pe.Image(symbols).debug_sections():
            problems.append('%s.debug has no debug information' % rel)
    origins = Origins(source, build, exclude=[os.path.dirname(os.path.abspath(zip_path))])
    carriers, found = origins.of_package(files, lambda rel: debug.get(rel + '.debug'))
    problems += found
    if files.get(LICENSE) != read(os.path.join(source, LICENSE)):
        problems.append('%s: no LICENSE, or not the source tree\'s' % zip_path)
    named = notices.parse(files.get(NOTICES, b'').decode('utf-8', 'replace'))
    for cid, carried in sorted(carriers.items()):
        c = notices.by_id(cid)
        if c.name not in named:
            problems.append('%s: THIRD-PARTY-NOTICES does not name %s, which %s carry' %
                            (zip_path, c.name, ', '.join(sorted(carried))))
            continue
        said, body = named[c.name]
        if said != carried:
            problems.append('%s: THIRD-PARTY-NOTICES says %s is in %s; it is in %s' %
                            (zip_path, c.name, ', '.join(sorted(said)), ', '.join(sorted(carried))))
        if c.notice().rstrip('\n') not in body:
            problems.append('%s: THIRD-PARTY-NOTICES lacks the licence text of %s' % (zip_path, c.name))
    for name in sorted(set(named) - {notices.by_id(cid).name for cid in carriers}):
        problems.append('%s: THIRD-PARTY-NOTICES names %s, which nothing in the package carries' % (zip_path, name))
    if symbols_path:
        for extra in (LICENSE, NOTICES):
            if debug.get(extra) != files.get(extra):
                problems.append('%s: its %s is not the package\'s' % (symbols_path, extra))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    commands = parser.add_subparsers(dest='command', required=True)
    p = commands.add_parser('kit')
    p.add_argument('build')
    p.add_argument('out')
    p.add_argument('--keep-debug', action='store_true')
    add_signing_options(p)
    p = commands.add_parser('pack')
    p.add_argument('stage')
    p.add_argument('name')
    p.add_argument('out')
    p.add_argument('--build', required=True)
    p.add_argument('--keep-debug', action='store_true')
    add_signing_options(p)
    p = commands.add_parser('sign')
    p.add_argument('dir')
    add_signing_options(p)
    p = commands.add_parser('signing')
    add_signing_options(p)
    p = commands.add_parser('check')
    p.add_argument('zip')
    p.add_argument('symbols', nargs='?')
    p.add_argument('--build', required=True)
    options = parser.parse_args(argv)
    try:
        if options.command == 'kit':
            kit(options.build, options.out, options, options.keep_debug)
        elif options.command == 'pack':
            pack(os.path.abspath(options.stage), options.name, options.out, os.path.abspath(options.build),
                 options, options.keep_debug)
        elif options.command == 'sign':
            sign(options.dir, options)
        elif options.command == 'signing':
            print('package: %s' % ('the binaries will be signed' if check_signing(options) else
                                   'no signing certificate given: nothing will be signed'))
        else:
            problems = check(options.zip, options.symbols, os.path.abspath(options.build))
            for problem in problems:
                print('FAIL: ' + problem)
            if problems:
                return 1
            print('package: %s: every file accounted for, its notices and licence right' % options.zip)
    except PackageError as e:
        print('package: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
