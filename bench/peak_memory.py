#!/usr/bin/env python3
"""Peak memory of the tools, by kind of picture and size: prints a Markdown
table of the peak resident memory (MiB) of `qivtool convert` (and of qivconv
where it reads the kind, after a slash) for pictures of 1 x 1 up to
16384 x 16384, so that memory can be seen to stay within a few rows whatever
the size.

    bench/peak_memory.py build/qivtool build/qivconv
    bench/peak_memory.py --sizes 1,1024 build/qivtool build/qivconv
    bench/peak_memory.py --wine build-win/qivtool.exe build-win/qivconv.exe

The pictures are made here, each row one colour (so that they compress and
are made fast), in a scratch folder that is removed at the end. Under
--wine the figure is the program's private (anonymous) resident memory,
sampled every few milliseconds: there the input file is mapped, and its
pages, the system's file cache, count as resident too as they are read.
It includes Wine's own: compare it with the 1 x 1 column.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def colour(y):
    return ((y * 7) & 255, (y * 13) & 255, (y * 29) & 255, (y * 3 + 40) & 255)


def tga(path, side, depth, run_length):
    with open(path, 'wb') as f:
        f.write(struct.pack('<BBBHHBHHHHBB', 0, 0, 10 if run_length else 2, 0, 0, 0, 0, 0, side, side, depth,
                            8 if depth == 32 else 0))
        for y in range(side):
            pixel = bytes(colour(y)[: depth // 8])
            if run_length:
                row = bytearray()
                for x in range(0, side, 128):
                    n = min(128, side - x)
                    row += bytes([0x80 | (n - 1)]) + pixel
                f.write(row)
            else:
                f.write(pixel * side)


def bmp(path, side, run_length):
    palette = b''.join(bytes(colour(i)[:3]) + b'\0' for i in range(256))
    if run_length:
        rows = []
        for y in range(side):
            row = bytearray()
            for x in range(0, side, 255):
                row += bytes([min(255, side - x), y & 255])
            rows.append(bytes(row) + b'\0\0')
        bits = b''.join(rows) + b'\0\1'
        info = struct.pack('<IiiHHIIiiII', 40, side, side, 1, 8, 1, len(bits), 0, 0, 256, 0) + palette
    else:
        stride = (side * 3 + 3) // 4 * 4
        bits = None
        info = struct.pack('<IiiHHIIiiII', 40, side, side, 1, 24, 0, stride * side, 0, 0, 0, 0)
    offset = 14 + len(info)
    with open(path, 'wb') as f:
        size = offset + (len(bits) if bits is not None else stride * side)
        f.write(b'BM' + struct.pack('<IHHI', size & 0xFFFFFFFF, 0, 0, offset) + info)
        if bits is not None:
            f.write(bits)
        else:
            for y in range(side):
                f.write((bytes(colour(y)[:3]) * side).ljust(stride, b'\0'))


def png(path, side, depth, colour_type, interlaced):
    channels = {0: 1, 6: 4}[colour_type]
    sample = depth // 8

    def row(y, width):
        value = colour(y)[:channels]
        pixel = b''.join(struct.pack('>H', v * 257) if sample == 2 else bytes([v]) for v in value)
        return b'\0' + pixel * width

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    compressor = zlib.compressobj(1)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, depth, colour_type, 0, 0,
                                                                     1 if interlaced else 0)))
        passes = PASSES if interlaced else [(0, 0, 1, 1)]
        for x0, y0, dx, dy in passes:
            width = (side - x0 + dx - 1) // dx if side > x0 else 0
            if width == 0:
                continue
            for y in range(y0, side, dy):
                data = compressor.compress(row(y, width))
                if data:
                    f.write(chunk(b'IDAT', data))
        f.write(chunk(b'IDAT', compressor.flush()) + chunk(b'IEND', b''))


# Kind: (maker, whether qivconv reads it (its type keyword), mask maker)
KINDS = [
    ('TGA 24-bit', lambda p, s: tga(p, s, 24, False), 'TGA', None),
    ('TGA 32-bit run-length', lambda p, s: tga(p, s, 32, True), None, None),
    ('BMP 24-bit', lambda p, s: bmp(p, s, False), 'BMP', None),
    ('BMP run-length 8', lambda p, s: bmp(p, s, True), 'BMP', None),
    ('PNG RGBA 8-bit', lambda p, s: png(p, s, 8, 6, False), None, None),
    ('PNG RGBA 16-bit', lambda p, s: png(p, s, 16, 6, False), None, None),
    ('PNG RGBA 8-bit interlaced', lambda p, s: png(p, s, 8, 6, True), None, None),
    ('PNG grey 8-bit interlaced', lambda p, s: png(p, s, 8, 0, True), None, None),
    ('TGA with a PNG mask stored the other way round', lambda p, s: tga(p, s, 24, False), None,
     lambda p, s: png(p, s, 8, 0, False)),
]


def anonymous_kib(name):
    """The largest private resident memory of the running processes called `name`."""
    most = 0
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/comm' % pid) as f:
                if f.read().strip() != name:
                    continue
            with open('/proc/%s/status' % pid) as f:
                for line in f:
                    if line.startswith('RssAnon:'):
                        most = max(most, int(line.split()[1]))
        except OSError:
            continue
    return most


def peak_mib(command, wine):
    if wine:
        env = dict(os.environ, WINEDEBUG='-all')
        process = subprocess.Popen(['wine'] + command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        name = os.path.basename(command[0])[:15]
        most = 0
        while process.poll() is None:
            most = max(most, anonymous_kib(name))
            time.sleep(0.003)
        return most / 1024, process.returncode
    result = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', '/dev/stderr'] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = result.stderr.decode(errors='replace').strip().splitlines()
    kib = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return kib / 1024, result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('qivtool')
    parser.add_argument('qivconv')
    parser.add_argument('--sizes', default='1,1024,4096,16384')
    parser.add_argument('--wine', action='store_true')
    args = parser.parse_args()
    # What it runs, installed where missing.
    need = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools', 'need.sh')
    subprocess.run([need, 'time'] + (['wine', 'wine64'] if args.wine else []), check=True, stdout=subprocess.DEVNULL)
    sizes = [int(s) for s in args.sizes.split(',')]
    work = tempfile.mkdtemp(prefix='qivconv-peak-', dir=os.environ.get('TMPDIR', '/tmp'))
    try:
        print('| kind | ' + ' | '.join('%d x %d' % (s, s) for s in sizes) + ' |')
        print('|---|' + '---:|' * len(sizes))
        for name, make, keyword, make_mask in KINDS:
            cells = []
            for side in sizes:
                picture = os.path.join(work, 'picture.' + ('png' if 'PNG' in name.split()[0] else name.split()[0].lower()))
                make(picture, side)
                result = os.path.join(work, 'out.qiv')
                command = [args.qivtool, 'convert', picture, '-o', result, '-j', '1']
                if make_mask:
                    mask = os.path.join(work, 'mask.png')
                    make_mask(mask, side)
                    command += ['--mask', mask]
                tool, status = peak_mib(command, args.wine)
                cell = '%.1f' % tool if status == 0 else 'failed'
                if keyword:
                    conv, _ = peak_mib([args.qivconv, '0', '0', result, keyword, '#' + picture, '<NOONE>', '#', '0'],
                                       args.wine)
                    cell += ' / %.1f' % conv
                cells.append(cell)
                for leftover in os.listdir(work):
                    os.remove(os.path.join(work, leftover))
            print('| %s | %s |' % (name, ' | '.join(cells)))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
