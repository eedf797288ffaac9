"""What the release tools read from a PE image: whether a file is one, its
sections (with the long names that live in the COFF string table), the PE
header's time stamp, the build ID of its CodeView record, its debug link, and
the source files named by the line tables of its DWARF debug information."""

import struct

# Sections the linker keeps only for debuggers; none is loaded at run time.
DEBUG_SECTION_PREFIXES = ('.debug_', '.zdebug_', '.stab')


class PeError(Exception):
    pass


def is_pe(data):
    """True for a PE image (an EXE or a DLL), whatever its name."""
    if len(data) < 0x40 or data[:2] != b'MZ':
        return False
    at = struct.unpack_from('<I', data, 0x3C)[0]
    return at + 4 <= len(data) and data[at:at + 4] == b'PE\0\0'


class Image:
    def __init__(self, data):
        if not is_pe(data):
            raise PeError('not a PE image')
        self.data = data
        pe = struct.unpack_from('<I', data, 0x3C)[0]
        self.coff = pe + 4
        (self.machine, nsections, self.timestamp, symtab, nsymbols, opt_size,
         _) = struct.unpack_from('<HHIIIHH', data, self.coff)
        self.optional = self.coff + 20
        magic = struct.unpack_from('<H', data, self.optional)[0]
        if magic not in (0x10B, 0x20B):
            raise PeError('unknown optional header 0x%x' % magic)
        self.pe32plus = magic == 0x20B
        strings = symtab + nsymbols * 18 if symtab else 0
        self.sections = []
        table = self.optional + opt_size
        for i in range(nsections):
            raw = data[table + 40 * i:table + 40 * (i + 1)]
            name = raw[:8].rstrip(b'\0').decode('latin-1')
            vsize, vaddr, rsize, rptr = struct.unpack_from('<IIII', raw, 8)
            if name.startswith('/') and strings:
                offset = strings + int(name[1:])
                name = data[offset:data.index(b'\0', offset)].decode('latin-1')
            self.sections.append((name, vaddr, vsize, rptr, rsize))

    def section(self, name):
        for sname, _, vsize, rptr, rsize in self.sections:
            if sname == name:
                return self.data[rptr:rptr + min(vsize, rsize) if vsize else rptr + rsize]
        return None

    def debug_sections(self):
        return [s[0] for s in self.sections if s[0].startswith(DEBUG_SECTION_PREFIXES)]

    def _directory(self, index):
        count_at = self.optional + (108 if self.pe32plus else 92)
        count = struct.unpack_from('<I', self.data, count_at)[0]
        if index >= count:
            return 0, 0
        return struct.unpack_from('<II', self.data, count_at + 4 + 8 * index)

    def _file_offset(self, rva):
        for _, vaddr, vsize, rptr, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rptr + rva - vaddr
        return None

    def build_id(self):
        """The build ID of the CodeView (RSDS) debug record as hex, or None: its
        GUID with the first three fields in big-endian order, as gdb, objdump
        and symbol servers write it."""
        rva, size = self._directory(6)
        at = self._file_offset(rva) if rva else None
        if at is None:
            return None
        for entry in range(size // 28):
            kind, dsize, _, raw = struct.unpack_from('<IIII', self.data, at + 28 * entry + 12)
            if kind == 2 and dsize >= 24 and self.data[raw:raw + 4] == b'RSDS':
                guid = self.data[raw + 4:raw + 20]
                return (guid[3::-1] + guid[5:3:-1] + guid[7:5:-1] + guid[8:]).hex()
        return None

    def symbols(self):
        """The names in the COFF symbol table (which --strip-all removes)."""
        symtab, count = struct.unpack_from('<II', self.data, self.coff + 8)
        if not symtab or not count:
            return set()
        strings = symtab + count * 18
        names = set()
        index = 0
        while index < count:
            raw = self.data[symtab + 18 * index:symtab + 18 * index + 18]
            if raw[:4] == b'\0\0\0\0':
                offset = strings + struct.unpack_from('<I', raw, 4)[0]
                name = self.data[offset:self.data.index(b'\0', offset)]
            else:
                name = raw[:8].rstrip(b'\0')
            names.add(name.decode('latin-1'))
            index += 1 + raw[17]  # the auxiliary records that follow
        return names

    def has_symbol_table(self):
        return struct.unpack_from('<I', self.data, self.coff + 12)[0] > 0

    def debug_link(self):
        """The file name of the .gnu_debuglink section, or None."""
        link = self.section('.gnu_debuglink')
        return link[:link.index(b'\0')].decode() if link else None


def _uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def _cstring(data, at):
    end = data.index(b'\0', at)
    return data[at:end].decode('utf-8', 'replace'), end + 1


# DWARF forms that the entries of a version 5 line table header use.
_FIXED = {0x0b: 1, 0x05: 2, 0x06: 4, 0x07: 8, 0x1e: 16}
_DW_FORM_string, _DW_FORM_strp, _DW_FORM_line_strp = 0x08, 0x0e, 0x1f
_DW_FORM_udata, _DW_FORM_block = 0x0f, 0x09
_DW_LNCT_path, _DW_LNCT_directory_index = 1, 2


def _read_form(form, data, at, offset_size, strings):
    if form == _DW_FORM_string:
        return _cstring(data, at)
    if form in (_DW_FORM_strp, _DW_FORM_line_strp):
        offset = int.from_bytes(data[at:at + offset_size], 'little')
        table = strings[_DW_FORM_strp if form == _DW_FORM_strp else _DW_FORM_line_strp]
        return _cstring(table, offset)[0], at + offset_size
    if form == _DW_FORM_udata:
        return _uleb(data, at)
    if form == _DW_FORM_block:
        size, at = _uleb(data, at)
        return None, at + size
    if form in _FIXED:
        size = _FIXED[form]
        return int.from_bytes(data[at:at + size], 'little'), at + size
    raise PeError('DWARF form 0x%x in a line table header' % form)


def _entries(data, at, offset_size, strings):
    formats = []
    count = data[at]
    at += 1
    for _ in range(count):
        kind, at = _uleb(data, at)
        form, at = _uleb(data, at)
        formats.append((kind, form))
    rows, at = _uleb(data, at)
    entries = []
    for _ in range(rows):
        entry = {}
        for kind, form in formats:
            entry[kind], at = _read_form(form, data, at, offset_size, strings)
        entries.append(entry)
    return entries, at


def _join(directory, name):
    if name.startswith('/') or not directory:
        return name
    return directory.rstrip('/') + '/' + name


def source_files(image):
    """Every source file that the line tables of the image's DWARF name, with
    its directory as recorded (a relative directory joined to the unit's
    compilation folder where the table gives it)."""
    lines = image.section('.debug_line')
    if lines is None:
        return set()
    strings = {_DW_FORM_strp: image.section('.debug_str') or b'',
               _DW_FORM_line_strp: image.section('.debug_line_str') or b''}
    found = set()
    at = 0
    while at + 4 <= len(lines):
        length = struct.unpack_from('<I', lines, at)[0]
        offset_size = 4
        at += 4
        if length == 0xFFFFFFFF:
            length = struct.unpack_from('<Q', lines, at)[0]
            offset_size = 8
            at += 8
        end = at + length
        version = struct.unpack_from('<H', lines, at)[0]
        pos = at + 2
        if version >= 5:
            pos += 2  # address size, segment selector size
        pos += offset_size  # header length
        pos += 5 if version >= 4 else 4  # min. instruction length .. line range
        opcode_base = lines[pos]
        pos += opcode_base  # the base and the standard opcodes' lengths
        if version >= 5:
            dirs, pos = _entries(lines, pos, offset_size, strings)
            files, pos = _entries(lines, pos, offset_size, strings)
            names = [d.get(_DW_LNCT_path) or '' for d in dirs]
            base = names[0] if names else ''
            names = [names[0]] + [_join(base, d) for d in names[1:]] if names else []
            for f in files:
                index = f.get(_DW_LNCT_directory_index, 0)
                directory = names[index] if index < len(names) else ''
                found.add(_join(directory, f.get(_DW_LNCT_path) or ''))
        else:
            names = ['']
            while lines[pos]:
                name, pos = _cstring(lines, pos)
                names.append(name)
            pos += 1
            while lines[pos]:
                name, pos = _cstring(lines, pos)
                index, pos = _uleb(lines, pos)
                _, pos = _uleb(lines, pos)
                _, pos = _uleb(lines, pos)
                found.add(_join(names[index] if index < len(names) else '', name))
        at = end
    return found
