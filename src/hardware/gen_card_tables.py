#!/usr/bin/env python3
"""Writes card_tables_data.inc, the built-in graphics-card tables.

Run by hand when the tables change (the output is committed):
    python3 src/hardware/gen_card_tables.py /usr/share/misc/pci.ids > src/hardware/card_tables_data.inc

The hand-picked rows below fix the levels and flags; the bulk of the low-end
rows and their names come from the PCI id list.
"""
import re
import sys

RT, MESH, PT = 1, 2, 4


def load_ids(path):
    names, cur = {}, None
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith("#") or not line.strip():
            continue
        if line.startswith("C "):
            break
        if not line.startswith("\t"):
            cur = line[:4].lower()
            continue
        if line.startswith("\t\t"):
            continue
        names[(cur, int(line[1:5], 16))] = line[7:].strip()
    return names


def bracket(text):
    if text is None:
        return None
    m = re.search(r"\[(.*)\]", text)
    return m.group(1).strip() if m else text.strip()


def clean(name):
    name = name.replace("_", " ")
    name = re.sub(r"\s+", " ", name).strip()
    return name[:255]


IDS = load_ids(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/misc/pci.ids")


def nv_name(dev):
    b = bracket(IDS.get(("10de", dev)))
    return "NVIDIA " + b if b else "NVIDIA 0x%04X" % dev


def ati_name(dev):
    b = bracket(IDS.get(("1002", dev)))
    return b if b else "ATI 0x%04X" % dev


def intel_name(dev):
    b = bracket(IDS.get(("8086", dev)))
    return b if b else "Intel 0x%04X" % dev


def rows(ids, level, namefn, flags=0, tier=0, names=None):
    out = []
    for d in ids:
        n = (names or {}).get(d) or namefn(d)
        out.append((d, level, clean(n), flags, tier))
    return out


def pick(vendor, pattern, used, count, first=None, exclude=None, start=0):
    """The first `count` ids (ascending) whose bracket name matches."""
    chosen = [first] if first is not None else []
    for (v, d), text in sorted(IDS.items(), key=lambda kv: kv[0][1]):
        if len(chosen) >= count:
            break
        if v != vendor or d < start or d in used or d in chosen:
            continue
        b = bracket(text)
        if not b or "[" not in text or not re.search(pattern, b):
            continue
        if exclude and re.search(exclude, b):
            continue
        chosen.append(d)
    assert len(chosen) == count, (vendor, pattern, len(chosen), count)
    return chosen


def h(s):
    return [int(x, 16) for x in s.split()]


# ---- NVIDIA ---------------------------------------------------------------
nv_l2 = h("1401 1402 13d8 1427 1c81 1c82 1c8d 1c8c 1f82 1f91 2187 2188 2182 2184 21c4 2191 1f95 1004 100a 1005 1184 13d9")
nv_l3 = h("13d7 13c2 13c0 17c8 17c2 1c03 1c02 1c04 1c06 1c20 1c60 1ba1 1be1 1ba0 1be0 1617 161a 1618")
nv_l4_tier = h("1b81 1b82 1b80 1b06 1b00 1b02 1b30 1d81")
nv_rt = h("1eb8 1eb1 1e02 1e04 1e07 1e30 1e81 1e82 1e84 1e87 1e89 1e90 1e91 1e93 1eb0 1eb5 1eb6 1ec2 1ec7 1ed0 "
          "1ed1 1ed3 1f02 1f03 1f06 1f07 1f08 1f10 1f11 1f12 1f14 1f15 1f36 1f47 1f50 1f51")
nv_pt = h("2203 2204 2206 2208 220a 2216 2414 2482 2484 2486 2487 2488 2489 2503 2504")
nv_fixed = {0x1200: "NVIDIA GeForce GTX 560 Ti", 0x13D7: "NVIDIA GeForce GTX 980M", 0x1D81: "NVIDIA TITAN V",
            0x1EB8: "NVIDIA TITAN RTX T4", 0x1EB1: "NVIDIA Quadro RTX 4000", 0x2203: "NVIDIA GeForce RTX 3090 Ti",
            0x2504: "NVIDIA GeForce RTX 3060", 0x25A2: "NVIDIA GeForce RTX 3050",
            0x2684: "NVIDIA GeForce RTX 4090", 0x2704: "NVIDIA GeForce RTX 4080", 0x1C03: "NVIDIA GeForce GTX 1060 6GB"}
nv_used = set(nv_l2 + nv_l3 + nv_l4_tier + nv_rt + nv_pt + [0x25A2, 0x2684, 0x2704])
nv_l0 = pick("10de", r"GeForce", nv_used, 158, first=0x1200, exclude=r"RTX", start=0x0DC0)
nvidia = (rows(nv_l0, 0, nv_name, names=nv_fixed) + rows(nv_l2, 2, nv_name, names=nv_fixed)
          + rows(nv_l3, 3, nv_name, tier=2, names=nv_fixed) + rows(nv_l4_tier, 4, nv_name, tier=2, names=nv_fixed)
          + rows(nv_rt, 4, nv_name, RT | MESH, names=nv_fixed) + rows(nv_pt, 4, nv_name, RT | MESH | PT, names=nv_fixed)
          + rows([0x25A2], 4, nv_name, RT | MESH, names=nv_fixed)
          + rows([0x2684, 0x2704], 4, nv_name, RT | MESH | PT, names=nv_fixed))

# ---- ATI (AMD) -------------------------------------------------------------
ati_l3_tier = h("6938 6939 67b0 67b1 7300 67df 6fdf 731f 7340 66af 6863 7310 7312")
ati_fixed = {0x94C7: "ATIRadeonHD2350", 0x6938: "R9 380X", 0x687F: "RX Vega 56", 0x743F: "RX 6500 XT",
             0x73A5: "RX 6950 XT", 0x73AF: "RX 6900 XT", 0x73BF: "RX 6800 XT", 0x73DF: "RX 6700 XT",
             0x73EF: "RX 6650 XT", 0x73FF: "RX 6600 XT"}
ati_l4_rtmesh = h("73a5 73af 73bf")
ati_l4_rt = h("73df 73ef 73ff")
ati_used = set(ati_l3_tier + [0x687F, 0x743F] + ati_l4_rtmesh + ati_l4_rt + [0x94C7])
ati_l2 = pick("1002", r"HD 7[789]\d\d|HD 8[89]\d\d|R9 2\d\d|R7 3\d\d|R9 3\d\d|RX 4[6-8]\d|RX 5[4-9]\d|RX 5[35]00|R9 M[23]\d\d|RX 6[3-5]00|Vega [0-9]+|Pro W[5-7]\d\d\d|FirePro W[5-9]\d\d\d|RX 7\d\d\d|HD 6[89]\d\d|HD 5[89]\d\d|R7 2\d\d|RX 5\d\d|RX 6\d\d\d|Radeon Pro|FirePro [SWD]\d",
              ati_used, 109)
ati_used |= set(ati_l2)
ati_l0 = pick("1002", r"Radeon|FirePro|FireGL|FireMV|Mobility", ati_used, 427, first=0x94C7,
              exclude=r"Audio|HDMI|Controller|Bridge|PCIe|USB|SATA|Sensor|Ethernet")
ati = (rows(ati_l0, 0, ati_name, names=ati_fixed) + rows(ati_l2, 2, ati_name, names=ati_fixed)
       + rows(ati_l3_tier, 3, ati_name, tier=2, names=ati_fixed) + rows([0x687F], 3, ati_name, tier=3, names=ati_fixed)
       + rows([0x743F], 3, ati_name, RT, names=ati_fixed)
       + rows(ati_l4_rtmesh, 4, ati_name, RT | MESH, names=ati_fixed) + rows(ati_l4_rt, 4, ati_name, RT, names=ati_fixed))

# ---- Intel -----------------------------------------------------------------
intel_fixed = {0x1926: "Iris Graphics 540", 0x1912: "HD Graphics 530", 0x5916: "HD Graphics 620",
               0x5917: "UHD Graphics 620", 0x3E92: "UHD Graphics 630", 0x9BC5: "UHD Graphics 630",
               0x8A52: "Iris Plus Graphics G7", 0x9A60: "UHD Graphics", 0x9A49: "Iris Xe Graphics",
               0x4905: "Iris Xe MAX Graphics"}
dg2 = list(range(0x4F80, 0x4F89)) + list(range(0x5690, 0x5699)) + list(range(0x56A0, 0x56AA)) + [0x56B0, 0x56B1, 0x56C0, 0x56C1]
for d in dg2:
    intel_fixed[d] = "Iris Xe DG2-%04X Graphics" % d
intel = (rows(h("1926 1912 5916 5917 3e92 9bc5 8a52 9a60"), 0, intel_name, names=intel_fixed)
         + rows([0x9A49, 0x4905], 2, intel_name, names=intel_fixed)
         + rows(dg2, 2, intel_name, RT | MESH, names=intel_fixed))


def check(table, total, levels):
    assert len(table) == total, (len(table), total)
    got = [sum(1 for r in table if r[1] == l) for l in range(5)]
    assert got == levels, (got, levels)
    ids = [r[0] for r in table]
    assert len(set(ids)) == len(ids)
    assert all("_" not in r[2] and r[2] for r in table)
    assert [r[1] for r in table] == sorted(r[1] for r in table)


check(intel, 42, [8, 0, 34, 0, 0])
check(ati, 557, [427, 0, 109, 15, 6])
check(nvidia, 260, [158, 0, 22, 18, 62])


def emit(name, table):
    print("static const CardEntry %s[%d] = {" % (name, len(table)))
    for d, level, n, flags, tier in table:
        esc = n.replace("\\", "\\\\").replace('"', '\\"')
        print('    {0x%04X, %d, "%s", %d, %d, %d, %d},' % (d, level, esc, 1 if flags & RT else 0,
                                                        1 if flags & MESH else 0, tier, 1 if flags & PT else 0))
    print("};")


print("// Generated by gen_card_tables.py; do not edit by hand.")
emit("kBuiltinIntel", intel)
emit("kBuiltinAti", ati)
emit("kBuiltinNvidia", nvidia)
