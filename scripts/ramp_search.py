#!/usr/bin/env python3
"""Builds the two motor speed ramps and prints them as C++ tables.

Each ramp is a monotone cubic through its anchor rows, rounded to whole
speeds. The slow ramp is then adjusted so that the slope tables the library
builds from it (single-precision entries, as in controller/motor.cpp) come
out as the controller expects for the calibration move, the park, the scan
feed and the 600 dpi colour scan. Run once; the output is pasted into
controller/ramps.cpp.
"""
import struct
import sys

FAST_ANCHORS = {0: 15, 1: 31, 2: 46, 3: 67, 4: 83, 5: 103, 10: 206, 20: 409, 30: 607,
                40: 801, 50: 992, 75: 1452, 100: 1890, 150: 2704, 200: 3439, 250: 4104,
                300: 4706, 350: 5251, 400: 5745, 450: 6191, 500: 6595, 600: 7290,
                700: 7860, 800: 8326, 900: 8708, 950: 8873, 999: 9019}
SLOW_ANCHORS = {0: 5, 1: 23, 2: 41, 3: 60, 4: 78, 5: 96, 10: 187, 15: 281, 20: 388,
                25: 508, 30: 592, 40: 724, 50: 831, 75: 1033, 100: 1178, 150: 1397,
                200: 1560, 250: 1690, 300: 1797, 350: 1886, 400: 1963, 450: 2029,
                500: 2086, 505: 2092, 509: 2096}


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def entry(speed, mode, multiplier=1, clock_ratio=0.25):
    # Same order of single-precision divisions as the slope construction.
    value = f32(f32(f32(f32(1000000.0 / speed) / clock_ratio) / multiplier) / mode)
    return min(int(value), 65535)


def slope(ramp, target, mode, multiplier=1):
    entries = []
    n = 0
    while n < len(ramp) and target > ramp[n]:
        entries.append(entry(ramp[n], mode, multiplier))
        n += 1
    entries.append(min(int(f32(f32(f32(f32(1000000.0 / target) / 0.25) / multiplier) / mode)), 65535))
    while len(entries) % 4:
        entries.append(entries[-1])
    return entries[:8192]


def pchip(anchors, count):
    xs = sorted(anchors)
    ys = [float(anchors[x]) for x in xs]
    h = [xs[i + 1] - xs[i] for i in range(len(xs) - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(len(h))]
    m = [0.0] * len(xs)
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, len(xs) - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    out = []
    seg = 0
    for x in range(count):
        while seg < len(h) - 1 and x > xs[seg + 1]:
            seg += 1
        t = (x - xs[seg]) / h[seg]
        h00, h10 = 2 * t**3 - 3 * t**2 + 1, t**3 - 2 * t**2 + t
        h01, h11 = -2 * t**3 + 3 * t**2, t**3 - t**2
        out.append(h00 * ys[seg] + h10 * h[seg] * m[seg] + h01 * ys[seg + 1] + h11 * h[seg] * m[seg + 1])
    return out


def rounded(anchors, count):
    ramp = [int(round(v)) for v in pchip(anchors, count)]
    for x, v in anchors.items():
        ramp[x] = v
    return ramp


def check_common(ramp, anchors, count, first, last):
    assert len(ramp) == count and ramp[0] == first and ramp[-1] == last
    assert all(ramp[i] < ramp[i + 1] for i in range(count - 1)), "not strictly ascending"
    assert all(ramp[x] == v for x, v in anchors.items())


def slow_ok(ramp):
    calibration = slope(ramp, 800.0, 2)
    if len(calibration) != 48 or calibration[:4] != [65535, 65535, 48780, 33333] \
            or calibration[-3:] != [2564, 2528, 2500]:
        return False
    park = slope(ramp, 1900.0, 4)
    if len(park) != 360 or park[-1] != 526:
        return False
    feed = slope(ramp, 1500.0, 2)
    if len(feed) != 184 or feed[-1] != 1333:
        return False
    target = f32(f32(1000000.0 / 0.25) / 10908)
    scan = slope(ramp, target, 8)
    return len(scan) == 24 and scan[20:] == [1363] * 4 and sum(scan) == 158454


def build_slow():
    ramp = rounded(SLOW_ANCHORS, 510)
    ideal = pchip(SLOW_ANCHORS, 510)
    # The calibration move ends in 2564, 2528 at 800 steps/s in step mode 2.
    ramp[45], ramp[46] = 780, 791
    # Target of the 600 dpi scan (366.70): twenty ramp speeds lie below it.
    ramp[19] = min(ramp[19], 366)
    # Free rows before index 20 (not anchors): adjust them, staying close to
    # the curve, until the scan slope sums to 158454 ticks.
    free = [i for i in range(6, 20) if i not in SLOW_ANCHORS]
    target = f32(f32(1000000.0 / 0.25) / 10908)

    def total(r):
        return sum(slope(r, target, 8))

    def cost(r):
        return sum((r[i] - ideal[i]) ** 2 for i in free)

    # Greedy: move one row by one step at a time towards the wanted sum,
    # choosing the move that costs least, keeping the ramp strictly ascending.
    for _ in range(10000):
        diff = total(ramp) - 158454
        if diff == 0:
            break
        best = None
        for i in free:
            for delta in (-1, 1):
                trial = ramp[:]
                trial[i] += delta
                if not (trial[i - 1] < trial[i] < trial[i + 1]) or trial[19] > 366:
                    continue
                new_diff = total(trial) - 158454
                if abs(new_diff) >= abs(diff):
                    continue
                score = (abs(new_diff), cost(trial))
                if best is None or score < best[0]:
                    best = (score, trial)
        if best is None:
            sys.exit("slow ramp: no move brings the scan slope closer")
        ramp = best[1]
    check_common(ramp, SLOW_ANCHORS, 510, 5, 2096)
    if not slow_ok(ramp):
        sys.exit("slow ramp: worked examples not met")
    return ramp


def build_fast():
    ramp = rounded(FAST_ANCHORS, 1000)
    check_common(ramp, FAST_ANCHORS, 1000, 15, 9019)
    if len(slope(ramp, 10000.0, 2)) != 1004:
        sys.exit("fast ramp: 1004 entries expected")
    return ramp


def emit(name, ramp):
    print(f"constexpr std::array<float, {len(ramp)}> {name} = {{")
    for i in range(0, len(ramp), 12):
        print("    " + ", ".join(f"{v}.0f" for v in ramp[i:i + 12]) + ",")
    print("};")


if __name__ == "__main__":
    fast = build_fast()
    slow = build_slow()
    emit("kFastRampSpeeds", fast)
    print()
    emit("kSlowRampSpeeds", slow)
