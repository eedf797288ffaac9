#!/usr/bin/env python3
"""Packs the records of a type library that the IDL marks as packed.

widl writes every record of a type library with natural alignment, whatever
packing the C header gets. A record whose IDL declaration carries the custom
attribute ORV_TYPELIB_PACK (GUID below) with a value N is rewritten here, in
the MSFT file widl produced, as a record packed to N bytes: its alignment,
its size and the offset of every field are those of the C declaration under
#pragma pack(N). widl also stamps the library with the time it ran (custom
data, as MIDL does: the time as a number and in the "Created by" text); both
are set to 1970-01-01 00:00:00 UTC, so that the type library, and the DLL that
embeds it, is the same in every build. Nothing else of the file changes.

    tlb_pack_records.py FILE.tlb         rewrites the file in place
"""
import struct
import sys
import uuid

PACK_GUID = uuid.UUID("9C5F3B11-2D4E-4A8B-9E61-7F20C3D4A5B6")
# The library's creation time (a 32-bit time_t) and its "Created by ... at
# <ctime>" text.
CREATED_TIME_GUID = uuid.UUID("DE77BA63-517C-11D1-A2DA-0000F8773CE9")
CREATED_TEXT_GUID = uuid.UUID("DE77BA65-517C-11D1-A2DA-0000F8773CE9")
ZERO_CTIME = b"Thu Jan  1 00:00:00 1970"

TKIND_RECORD = 1
SYS_WIN64 = 3
VT_TYPEMASK = 0x0FFF
VT_PTR = 26

# Sizes of the base types a record field may have; None is the pointer size.
VT_SIZES = {
    2: 2, 3: 4, 4: 4, 5: 8, 6: 8, 7: 8, 8: None, 9: None, 10: 4, 11: 2, 13: None,
    16: 1, 17: 1, 18: 2, 19: 4, 20: 8, 21: 8, 22: 4, 23: 4, 25: 4, 26: None, 30: None, 31: None,
}

# Segment indexes of the MSFT segment directory.
SEG_TYPEINFO, SEG_GUID, SEG_NAME, SEG_TYPEDESC, SEG_CUSTDATA, SEG_CDGUIDS = 0, 5, 7, 9, 11, 12


class TypeLibError(Exception):
    pass


class Msft:
    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:4] != b"MSFT":
            raise TypeLibError("not an MSFT type library")
        header = struct.unpack_from("<21i", self.data, 0)
        self.varflags, self.count = header[5], header[8]
        offset = 0x54 + (4 if self.varflags & 0x100 else 0)
        self.typeinfo_offsets = struct.unpack_from(f"<{self.count}i", self.data, offset)
        offset += 4 * self.count
        self.segments = [struct.unpack_from("<4i", self.data, offset + 16 * i)[:2] for i in range(15)]
        self.pointer_size = 8 if (self.varflags & 0xF) == SYS_WIN64 else 4

    def int(self, offset):
        return struct.unpack_from("<i", self.data, offset)[0]

    def seg(self, index):
        return self.segments[index][0]

    def typeinfo(self, i):
        return self.seg(SEG_TYPEINFO) + self.typeinfo_offsets[i]

    def name(self, name_offset):
        at = self.seg(SEG_NAME) + name_offset
        length = self.int(at + 8) & 0xFF
        return self.data[at + 12:at + 12 + length].decode("latin-1")

    def custom_data(self, entry):
        """(GUID, data offset) of each custom data entry of the chain from entry."""
        while entry >= 0:
            guid_offset, data_offset, entry = struct.unpack_from("<3i", self.data, self.seg(SEG_CDGUIDS) + entry)
            at = self.seg(SEG_GUID) + guid_offset
            yield uuid.UUID(bytes_le=bytes(self.data[at:at + 16])), data_offset

    def custom_value(self, base, guid):
        """The 32-bit integer value of the custom attribute with this GUID, or None."""
        for found, data_offset in self.custom_data(self.int(base + 0x48)):
            if found != guid:
                continue
            if data_offset < 0:  # a small integer kept in the entry itself
                return data_offset & 0x3FFFFFF
            at = self.seg(SEG_CUSTDATA) + data_offset
            vt = struct.unpack_from("<h", self.data, at)[0]
            if vt not in (2, 3, 18, 19, 22, 23):
                raise TypeLibError(f"packing attribute of type {vt} is not an integer")
            return struct.unpack_from("<H" if vt in (2, 18) else "<i", self.data, at + 2)[0]
        return None

    def clear_creation_time(self):
        """Sets the library's creation time and its text to the epoch; True if it had them."""
        cleared = False
        for guid, data_offset in self.custom_data(self.int(0x40)):
            if guid not in (CREATED_TIME_GUID, CREATED_TEXT_GUID) or data_offset < 0:
                continue
            at = self.seg(SEG_CUSTDATA) + data_offset
            vt = struct.unpack_from("<h", self.data, at)[0]
            if guid == CREATED_TIME_GUID and vt in (3, 19):
                struct.pack_into("<I", self.data, at + 2, 0)
                cleared = True
            elif guid == CREATED_TEXT_GUID and vt == 8:
                length = self.int(at + 2)
                text = bytes(self.data[at + 6:at + 6 + length])
                stamp = text.rfind(b" at ") + 4
                if stamp >= 4 and len(text) - stamp >= len(ZERO_CTIME):
                    self.data[at + 6 + stamp:at + 6 + stamp + len(ZERO_CTIME)] = ZERO_CTIME
                    cleared = True
        return cleared

    def field_size(self, data_type):
        if data_type < 0:
            vt = data_type & VT_TYPEMASK
        else:
            vt = struct.unpack_from("<h", self.data, self.seg(SEG_TYPEDESC) + data_type)[0] & VT_TYPEMASK
        if vt not in VT_SIZES:
            raise TypeLibError(f"cannot pack a field of type {vt}")
        return VT_SIZES[vt] or self.pointer_size

    def pack_record(self, base, pack):
        typekind = self.int(base)
        members = self.int(base + 0x18)
        if members & 0xFFFF:
            raise TypeLibError("a record with functions")
        records = self.int(base + 4) + 4
        offset, alignment = 0, 1
        for _ in range(members >> 16):
            info, data_type = struct.unpack_from("<ii", self.data, records)
            size = self.field_size(data_type)
            align = min(pack, size)
            offset = (offset + align - 1) // align * align
            struct.pack_into("<i", self.data, records + 16, offset)
            offset += size
            alignment = max(alignment, align)
            records += info & 0xFFFF
        size = (offset + alignment - 1) // alignment * alignment
        # The alignment is kept twice in the type kind word, in bits 6-10 and 11-15.
        typekind = (typekind & ~0xFFC0) | (alignment << 6) | (alignment << 11)
        struct.pack_into("<i", self.data, base, typekind)
        struct.pack_into("<i", self.data, base + 0x50, size)
        return size, alignment

    def pack_marked_records(self):
        packed = []
        for i in range(self.count):
            base = self.typeinfo(i)
            pack = self.custom_value(base, PACK_GUID)
            if pack is None:
                continue
            name = self.name(self.int(base + 0x34))
            if self.int(base) & 0xF != TKIND_RECORD:
                raise TypeLibError(f"{name} carries the packing attribute but is no record")
            if pack not in (1, 2, 4, 8):
                raise TypeLibError(f"{name}: packing {pack} is not 1, 2, 4 or 8")
            packed.append((name, *self.pack_record(base, pack)))
        return packed


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            tlb = Msft(f.read())
        packed = tlb.pack_marked_records()
        tlb.clear_creation_time()
    except (OSError, TypeLibError, struct.error) as e:
        print(f"tlb_pack_records: {argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[1], "wb") as f:
        f.write(tlb.data)
    for name, size, alignment in packed:
        print(f"tlb_pack_records: {name}: {size} bytes, alignment {alignment}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
