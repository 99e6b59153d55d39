#!/usr/bin/env python3
"""Works out the noise bounds of the boxes in noise_bounds_test.cpp's pinned table.

Written from the rules alone, apart from the engine's code: every operation is done in
double precision and rounded to single precision at once, which gives the single-precision
result exactly for +, -, * and / (a double holds more than twice a single's digits). Prints
the table rows with each end as a hex-float literal.

    python3 tests/core/detgen/noise_bounds_table.py
"""
import math
import struct

M64 = (1 << 64) - 1


def f(v):
    """v rounded to the nearest single-precision value."""
    return struct.unpack("<f", struct.pack("<f", v))[0]


def fb(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


F3 = fb(0x3EAAAAAB)
G3 = fb(0x3E2AAAAB)
G3x2 = fb(0x3EAAAAAB)
HALF = fb(0x3F000000)
RADIUS = fb(0x3F19999A)
SCALE = fb(0x42000000)
LIMIT = fb(0x40720419)
CLAMP = fb(0x4A800000)
HX, HY, HZ = 0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9
FINAL = 0xBF58476D1CE4E5B9
OCTAVE_STEP = 0x9E3779B97F4A7C15

GRAD = [(1, 1, 0), (-1, 1, 0), (1, -1, 0), (-1, -1, 0), (1, 0, 1), (-1, 0, 1), (1, 0, -1),
        (-1, 0, -1), (0, 1, 1), (0, -1, 1), (0, 1, -1), (0, -1, -1), (1, 1, 0), (0, -1, 1),
        (-1, 1, 0), (0, -1, -1)]

# The orderings: (x0 >= y0, y0 >= z0, x0 >= z0) wanted True, False or None (either), then the
# second and third corners.
ORDERINGS = [((True, True, None), (1, 0, 0), (1, 1, 0)),
             ((True, False, True), (1, 0, 0), (1, 0, 1)),
             ((True, False, False), (0, 0, 1), (1, 0, 1)),
             ((False, False, None), (0, 0, 1), (0, 1, 1)),
             ((False, True, False), (0, 1, 0), (0, 1, 1)),
             ((False, True, True), (0, 1, 0), (1, 1, 0))]


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def gradient(seed, x, y, z):
    h = seed ^ (((x & 0xFFFFFFFF) * HX) & M64) ^ (((y & 0xFFFFFFFF) * HY) & M64) \
        ^ (((z & 0xFFFFFFFF) * HZ) & M64)
    h = ((h ^ (h >> 29)) * FINAL) & M64
    return GRAD[(h ^ (h >> 32)) & 15]


def clamp(v):
    return -CLAMP if v < -CLAMP else (CLAMP if v > CLAMP else v)


def lattice_floor(v):
    return int(math.floor(v))


def square(lo, hi):
    if lo >= 0:
        return f(lo * lo), f(hi * hi)
    if hi <= 0:
        return f(hi * hi), f(lo * lo)
    m = max(abs(lo), abs(hi))
    return 0.0, f(m * m)


def corner(g, a, b, d):
    sq = [square(*a), square(*b), square(*d)]
    r_min = f(f(sq[0][0] + sq[1][0]) + sq[2][0])
    r_max = f(f(sq[0][1] + sq[1][1]) + sq[2][1])
    if f(RADIUS - r_min) <= 0:
        return 0.0, 0.0
    ends = []
    for gc, (lo, hi) in zip(g, (a, b, d)):
        p, q = f(gc * lo), f(gc * hi)
        ends.append((min(p, q), max(p, q)))
    dot_lo = f(f(ends[0][0] + ends[1][0]) + ends[2][0])
    dot_hi = f(f(ends[0][1] + ends[1][1]) + ends[2][1])
    a_max = f(RADIUS - r_min)
    a_min = max(f(RADIUS - r_max), 0.0)
    p_max = f(f(a_max * a_max) * f(a_max * a_max))
    p_min = f(f(a_min * a_min) * f(a_min * a_min))
    products = [f(p_min * dot_lo), f(p_min * dot_hi), f(p_max * dot_lo), f(p_max * dot_hi)]
    return min(products), max(products)


def can_hold(want, a, b):
    if want is None:
        return True
    return a[1] >= b[0] if want else b[1] > a[0]


def simplex_bounds(seed, x0, x1, y0, y1, z0, z1):
    box = [tuple(clamp(v) for v in sorted((f(a), f(b)))) for a, b in ((x0, x1), (y0, y1), (z0, z1))]
    s_lo = f(f(f(box[0][0] + box[1][0]) + box[2][0]) * F3)
    s_hi = f(f(f(box[0][1] + box[1][1]) + box[2][1]) * F3)
    ranges = [(lattice_floor(f(lo + s_lo)), lattice_floor(f(hi + s_hi))) for lo, hi in box]
    sizes = [hi - lo + 1 for lo, hi in ranges]
    if min(sizes) < 1 or sizes[0] * sizes[1] * sizes[2] > 64:
        return None
    result = None
    for i in range(ranges[0][0], ranges[0][1] + 1):
        for j in range(ranges[1][0], ranges[1][1] + 1):
            for k in range(ranges[2][0], ranges[2][1] + 1):
                t = f(f(float(wrap32(i + j + k))) * G3)
                offsets = [(f(lo - f(c - t)), f(hi - f(c - t)))
                           for (lo, hi), c in zip(box, (f(float(i)), f(float(j)), f(float(k))))]
                c0 = corner(gradient(seed, i, j, k), *offsets)
                last = [(f(f(lo + -1.0) + HALF), f(f(hi + -1.0) + HALF)) for lo, hi in offsets]
                c3 = corner(gradient(seed, i + 1, j + 1, k + 1), *last)
                dx, dy, dz = offsets
                for (xy, yz, xz), s1, s2 in ORDERINGS:
                    if not (can_hold(xy, dx, dy) and can_hold(yz, dy, dz) and can_hold(xz, dx, dz)):
                        continue
                    o1 = [(f(f(lo - s) + G3), f(f(hi - s) + G3)) for (lo, hi), s in zip(offsets, s1)]
                    o2 = [(f(f(lo - s) + G3x2), f(f(hi - s) + G3x2)) for (lo, hi), s in zip(offsets, s2)]
                    c1 = corner(gradient(seed, i + s1[0], j + s1[1], k + s1[2]), *o1)
                    c2 = corner(gradient(seed, i + s2[0], j + s2[1], k + s2[2]), *o2)
                    lo = f(f(f(c0[0] + c1[0]) + c2[0]) + c3[0])
                    hi = f(f(f(c0[1] + c1[1]) + c2[1]) + c3[1])
                    result = (lo, hi) if result is None else (min(result[0], lo), max(result[1], hi))
    if result is None:
        return None
    return max(f(result[0] * SCALE), -LIMIT), min(f(result[1] * SCALE), LIMIT)


def fractal_bounds(seed, octaves, frequency, lacunarity, gain, x0, x1, y0, y1, z0, z1):
    n = min(max(octaves, 1), 16)
    lo = hi = total = 0.0
    amp, freq, offset = 1.0, f(frequency), 0
    for _ in range(n):
        ends = []
        for a, b in ((x0, x1), (y0, y1), (z0, z1)):
            p, q = f(f(a) * freq), f(f(b) * freq)
            ends += [min(p, q), max(p, q)]
        v = simplex_bounds(seed ^ offset, *ends) or (-LIMIT, LIMIT)
        lo = f(lo + f(v[0] * amp))
        hi = f(hi + f(v[1] * amp))
        total = f(total + amp)
        offset = (offset + OCTAVE_STEP) & M64
        amp = f(amp * f(gain))
        freq = f(freq * f(lacunarity))
    return f(lo / total), f(hi / total)


def literal(v):
    """A C++ float literal of v in hex-float form."""
    if v == 0:
        return "-0x0p+0f" if math.copysign(1.0, v) < 0 else "0x0p+0f"
    mantissa, exponent = v.hex().split("p")
    mantissa = mantissa.rstrip("0").rstrip(".")
    return f"{mantissa}p{int(exponent)}f"


# (seed, box) for one octave; boxes near the origin, straddling lattice planes, far out, flat
# on an axis, a point, and a few cells wide.
SIMPLEX_BOXES = [
    (1, (0.3, 0.3, 0.2, 0.2, 0.1, 0.1)),
    (1, (0.0, 0.125, 0.0, 0.125, 0.0, 0.125)),
    (0x5EED, (-0.75, -0.625, 1.5, 1.625, -3.0, -2.875)),
    (0x5EED, (12.125, 12.25, -7.0, -6.9375, 3.0, 3.0)),
    (42, (-1.0, 1.0, -1.0, 1.0, -1.0, 1.0)),
    (42, (100.03125, 100.09375, 200.5, 200.5, -300.25, -300.1875)),
    (0xDEADBEEF, (4194300.0, 4194310.0, -2.0, -1.5, 0.5, 0.75)),
    (7, (-20.1, -20.0, 33.3, 33.35, 0.05, 0.15)),
    (7, (2.0625, 2.0, 1.5625, 1.5, 1.0625, 1.0)),
    (0x9E3779B97F4A7C15, (-65.5, -65.25, 17.0, 17.0625, 1000.0, 1000.25)),
    (0x9E3779B97F4A7C15, (-0.5, 0.0, 0.25, 0.5, -0.25, 0.0)),
    (0xC0FFEE, (-1e5, -99999.9375, 31.25, 31.3125, -7.5, -7.4375)),
]
# (seed, octaves, frequency, lacunarity, gain, box): chunk-sized boxes at terrain frequencies.
FRACTAL_BOXES = [
    (0x5EED, 4, 1.0 / 64, 2.0, 0.5, (-1.0, 16.0, 63.0, 80.0, -33.0, -16.0)),
    (0x5EED, 6, 1.0 / 128, 2.0, 0.5, (159.0, 176.0, -17.0, 0.0, 79.0, 96.0)),
    (20261214, 3, 1.0 / 16, 2.0, 0.5, (-17.0, 0.0, 31.0, 48.0, 15.0, 32.0)),
    (3, 1, 0.3, 2.0, 0.5, (0.5, 0.75, -2.0, -1.875, 7.0, 7.0625)),
    (3, 2, 0.05, 1.7, 0.65, (-100.0, -99.0, 5.0, 5.0, 40.0, 41.0)),
    (99, 5, 0.02, 2.0, 0.5, (1000.0, 1002.0, 0.0, 1.0, -2000.0, -1999.0)),
    (99, 0, 0.01, 2.0, 0.5, (1000.0, 1017.0, 0.0, 17.0, -2000.0, -1983.0)),
]


def main():
    print("// one octave: seed, box, then low and high (or none)")
    for seed, box in SIMPLEX_BOXES:
        b = [f(v) for v in box]
        r = simplex_bounds(seed, *b)
        ends = "std::nullopt" if r is None else f"Interval{{{literal(r[0])}, {literal(r[1])}}}"
        print(f"{{0x{seed:X}ull, {{{', '.join(literal(v) for v in b)}}}, {ends}}},")
    print("// fractal: seed, params, box, then low and high")
    for seed, n, fr, la, ga, box in FRACTAL_BOXES:
        b = [f(v) for v in box]
        lo, hi = fractal_bounds(seed, n, fr, la, ga, *b)
        params = ", ".join(literal(f(v)) for v in (fr, la, ga))
        print(f"{{0x{seed:X}ull, {{{n}, {params}}}, {{{', '.join(literal(v) for v in b)}}}, "
              f"{literal(lo)}, {literal(hi)}}},")


if __name__ == "__main__":
    main()
