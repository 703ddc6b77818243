"""Cache archives for the import tests: made with Python's tarfile in the export's layout (pax,
"pipeline.json" first, one "component-<id>/" folder per cached component), and damaged by hand."""

import gzip
import io
import json
import os
import tarfile
import zlib

from zeb_quillo_core.misc.models import ZEBQuilloComponentModel


def description(components):
    """The "pipeline.json" bytes for {identifier: {"code": ..., "parents": [...]}}."""
    return json.dumps({
        cid: {
            "component_name": cid,
            "component_metadata": {},
            "component_cell_code": c.get("code", ""),
            "component_cache_dir": None,
            "execution_status": "successful",
            "parent_ids": c.get("parents", []),
        }
        for cid, c in components.items()
    }).encode()


def models(components):
    """The current components map of a kernel: identifier to component model."""
    return {
        cid: ZEBQuilloComponentModel(identifier=cid, name=cid, code=c.get("code", ""),
                                     parents=[{"id": p} for p in c.get("parents", [])])
        for cid, c in components.items()
    }


def member(name, data=None, kind=tarfile.REGTYPE, link="", mtime=1_600_000_000, mode=0o644):
    """One member: (TarInfo, bytes or None)."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mtime = mtime
    info.mode = mode
    if kind == tarfile.REGTYPE:
        data = b"" if data is None else data
        info.size = len(data)
    if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = 1, 3
    return info, data


def folder(name, **kw):
    return member(name, kind=tarfile.DIRTYPE, **kw)


def tar_bytes(members):
    """An uncompressed pax tar of the members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for info, data in members:
            tf.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def archive(members):
    """A gzip-compressed pax tar of the members, as tarfile's "w:gz" writes it."""
    return gzip.compress(tar_bytes(members), compresslevel=9, mtime=0)


def cache_archive(components, extra=()):
    """A passing archive for `components`: "pipeline.json", then the given members."""
    return archive([member("pipeline.json", description(components)), *extra])


def flip_crc(gz):
    """The same gzip data with one bit of its last member's CRC-32 flipped."""
    damaged = bytearray(gz)
    damaged[-8] ^= 1
    return bytes(damaged)


def two_members(members):
    """The tar data split over two gzip members in a row."""
    raw = tar_bytes(members)
    cut = len(raw) // 2
    return gzip.compress(raw[:cut], mtime=0) + gzip.compress(raw[cut:], mtime=0)


def archive_of_folder(pipeline_json, folders):
    """An archive written by tarfile.add from real folders: {arcname: path}, in the export's
    layout. tarfile stores a second name of a file as a hard-link member."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("pipeline.json")
        info.size = len(pipeline_json)
        tf.addfile(info, io.BytesIO(pipeline_json))
        for arcname, path in folders.items():
            tf.add(path, arcname=arcname)
    return buf.getvalue()


def snapshot(root, skip=None):
    """Every path below `root` with what it is: file content, "dir", or "link -> target"."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if skip is not None and os.path.commonpath([dirpath, skip]) == skip:
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if skip is not None and path == skip:
                continue
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                seen[rel] = "link -> " + os.readlink(path)
            elif os.path.isdir(path):
                seen[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    seen[rel] = f.read()
    return seen


def zlib_of_tar(members):
    """Tar data in a zlib stream: compressed, but not gzip."""
    return zlib.compress(tar_bytes(members))


# ---- archives damaged or bent by hand -----------------------------------------------------------
# The parts below are uncompressed members (headers, data, padding) without the end of the
# archive; gzip_tar joins and compresses them.

def raw_member(name, data=b"", pax=None, mtime=1_600_000_000):
    """The regular-file member `name` holding `data`, after a pax extended header holding the
    records `pax` where given."""
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = mtime
    info.pax_headers = pax or {}
    return info.tobuf(format=tarfile.PAX_FORMAT) + data + b"\0" * (-len(data) % 512)


def raw_folder(name):
    """The folder member `name` (a header block alone)."""
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    info.mtime = 1_600_000_000
    return info.tobuf(format=tarfile.USTAR_FORMAT)


def damaged_checksum(name, data):
    """The member `name` with a wrong header checksum. Its data is a whole member of its own,
    "component-a/hidden" (header and data block): a reader that skips the damaged header and
    takes the data blocks that follow for headers finds that member."""
    raw = bytearray(raw_member(name, data))
    raw[148] ^= 0x01  # the lowest digit of the checksum field
    return bytes(raw)


HIDDEN = raw_member("component-a/hidden", b"HIDDEN")


def malformed_pax(name, data):
    """The member `name` after a pax extended header whose one record declares a length that
    overruns the header: libarchive ignores the header's records and warns (ARCHIVE_WARN); the
    member would be read under the name of its ustar header."""
    raw = bytearray(raw_member(name, data, pax={"comment": "x"}))
    at = raw.index(b" comment=x\n")
    digits = at - raw.rindex(b"\0", 0, at) - 1
    raw[at - digits:at] = b"9" * digits
    return bytes(raw)


def _with_checksum(header):
    """A tar header with its checksum field computed over its other 511 bytes."""
    header = bytearray(header)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header)


def gnu_sparse(name, data, realsize):
    """The member `name` in GNU tar's old sparse form (type "S"): `data` is its one stored
    region, at the end of a file of `realsize` bytes that is a hole before it."""
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1_600_000_000
    header = bytearray(info.tobuf(format=tarfile.GNU_FORMAT))
    header[156:157] = b"S"
    header[386:398] = b"%011o\0" % (realsize - len(data))  # the region's offset
    header[398:410] = b"%011o\0" % len(data)  # its length
    header[483:495] = b"%011o\0" % realsize
    return _with_checksum(header) + data + b"\0" * (-len(data) % 512)


def pax_sparse(name, data, realsize):
    """The member `name` in the pax form of GNU sparse files (GNU.sparse 1.0): the region map
    first in the member's data, then `data`, the one stored region, at the end of a file of
    `realsize` bytes."""
    sparse_map = b"1\n%d\n%d\n" % (realsize - len(data), len(data))
    stored = "%s/GNUSparseFile.0/%s" % os.path.split(name)
    return raw_member(stored, sparse_map + b"\0" * (-len(sparse_map) % 512) + data,
                      pax={"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                           "GNU.sparse.name": name, "GNU.sparse.realsize": str(realsize)})


def gzip_tar(*parts, tail=0):
    """The parts joined, the end of the archive (two zero blocks) appended, then `tail` more zero
    bytes, gzip-compressed in one member at a fast level (zeros compress to almost nothing)."""
    packer = zlib.compressobj(1, zlib.DEFLATED, 31)
    out = [packer.compress(b"".join(parts) + b"\0" * 1024)]
    chunk = b"\0" * (1 << 20)
    for _ in range(tail >> 20):
        out.append(packer.compress(chunk))
    out.append(packer.compress(b"\0" * (tail & ((1 << 20) - 1))))
    out.append(packer.flush())
    return b"".join(out)
