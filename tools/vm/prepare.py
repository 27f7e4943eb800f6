#!/usr/bin/python3
"""prepare.py KERNEL_TREE: make an unpacked kernel package ready for the guest.

Writes the uncompressed kernel image (booted directly, through its PVH entry)
next to the compressed one as `vmlinux`, and cuts the appended signature off
every module, which halves the time the guest spends loading them.
"""
import lzma
import os
import struct
import sys

SIG_MAGIC = b"~Module signature appended~\n"


def extract_vmlinux(bzimage, out):
    with open(bzimage, "rb") as f:
        data = f.read()
    setup_sects = data[0x1F1] or 4
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = (setup_sects + 1) * 512 + offset
    payload = data[start:start + length]
    if not payload.startswith(b"\xfd7zXZ"):
        sys.exit(f"prepare: {bzimage}: kernel payload is not xz")
    image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    if not image.startswith(b"\x7fELF"):
        sys.exit(f"prepare: {bzimage}: payload is not an ELF image")
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(image)
    os.replace(tmp, out)


def strip_signature(path):
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        if size < len(SIG_MAGIC) + 12:
            return False
        f.seek(size - len(SIG_MAGIC) - 12)
        tail = f.read()
        if not tail.endswith(SIG_MAGIC):
            return False
        # struct module_signature: five bytes, three of padding, then the
        # signature's length, big-endian.
        (sig_len,) = struct.unpack_from(">I", tail, 8)
        f.truncate(size - len(SIG_MAGIC) - 12 - sig_len)
        return True


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: prepare.py KERNEL_TREE")
    tree = sys.argv[1]
    boot = os.path.join(tree, "boot")
    (vmlinuz,) = [n for n in os.listdir(boot) if n.startswith("vmlinuz-")]
    extract_vmlinux(os.path.join(boot, vmlinuz), os.path.join(tree, "vmlinux"))
    stripped = 0
    for d, _, files in os.walk(os.path.join(tree, "lib", "modules")):
        for n in files:
            if n.endswith(".ko") and strip_signature(os.path.join(d, n)):
                stripped += 1
    print(f"prepare: kernel image extracted, {stripped} module signatures removed")


main()
