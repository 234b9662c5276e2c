"""MTZ files written by gemmi and cctbx for the tests, and what gemmi reads from a file.

  mtz_writers.py gemmi KIND OUT      a file of one of the kinds below, written by gemmi
  mtz_writers.py cctbx OUT           F and SIGF written by cctbx (iotbx.mtz)
  mtz_writers.py summary FILE F SIGF the input summary's last three lines, as gemmi reads FILE

Runs with Debian's python3 (python3-gemmi, python3-cctbx).
"""
import struct
import sys

import gemmi
import numpy as np

RECORD = 80


def wilson_amplitudes(count, seed):
    rng = np.random.default_rng(seed)
    f = np.sqrt(1000.0 * rng.exponential(1.0, count)).astype(np.float32)
    return f, (f / 20 + 0.01).astype(np.float32)


def asu_indices(spacegroup, cell, d_min):
    hkl = gemmi.make_miller_array(cell, spacegroup, d_min)
    return hkl[np.any(hkl != 0, axis=1)]


def new_mtz(spacegroup, cell):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup(spacegroup)
    mtz.set_cell_for_all(gemmi.UnitCell(*cell))
    return mtz


def add_dataset(mtz, name):
    ds = mtz.add_dataset(name)
    ds.project_name = "wvunek"
    ds.crystal_name = "xtal"
    ds.wavelength = 1.0
    return ds.id


# column kinds: label, type, what to fill in (a function of the F column)
TYPED_COLUMNS = [
    ("FP", "F", lambda f, s: f), ("SIGFP", "Q", lambda f, s: s),
    ("PHIC", "P", lambda f, s: np.float32(90) + 0 * f), ("FC", "F", lambda f, s: f * 1.1),
    ("FreeR_flag", "I", lambda f, s: np.float32(1) + 0 * f), ("I", "J", lambda f, s: f * f),
    ("SIGI", "Q", lambda f, s: 2 * f * s), ("F(+)", "G", lambda f, s: f),
    ("SIGF(+)", "L", lambda f, s: s), ("F(-)", "G", lambda f, s: f * 0.99),
    ("SIGF(-)", "L", lambda f, s: s),
]


def write_gemmi(kind, out):
    spacegroup, cell, d_min = "P 21 21 21", (60, 70, 80, 90, 90, 90), 3.0
    if kind == "centred":
        spacegroup, cell = "C 1 2 1", (70, 45, 50, 90, 105, 90)
    elif kind == "rhombohedral":
        spacegroup, cell = "R 3 :H", (80, 80, 95, 90, 90, 120)
    mtz = new_mtz(spacegroup, cell)
    hkl = asu_indices(mtz.spacegroup, mtz.cell, d_min)
    f, sigf = wilson_amplitudes(len(hkl), 7)
    first = add_dataset(mtz, "dset")
    columns = [("FP", "F", f, first), ("SIGFP", "Q", sigf, first)]
    if kind == "nan_range":
        # an all-missing column: gemmi writes NaN NaN as its range
        columns.append(("FC", "F", np.full(len(hkl), np.nan, np.float32), first))
    elif kind == "inf_range":
        extra = f.copy()
        extra[3] = np.inf
        columns.append(("FC", "F", extra, first))
    elif kind == "split_datasets":
        second = add_dataset(mtz, "other")
        columns[1] = ("SIGFP", "Q", sigf, second)
    elif kind == "typed_columns":
        columns = [(label, ctype, fill(f, sigf), first) for label, ctype, fill in TYPED_COLUMNS]
    for label, ctype, _, dataset_id in columns:
        mtz.add_column(label, ctype, dataset_id)
    data = np.column_stack([hkl.astype(np.float32)] + [c[2] for c in columns])
    mtz.set_data(data)
    mtz.write_to_file(out)
    if kind == "no_crystal":
        drop_header_records(out, "CRYSTAL")
    elif kind == "big_endian":
        to_big_endian(out)


def header_span(data):
    start = (struct.unpack("<i", data[4:8])[0] - 1) * 4
    end = start
    while data[end:end + 3] != b"END":
        end += RECORD
    return start, end


def drop_header_records(path, key):
    data = open(path, "rb").read()
    start, end = header_span(data)
    records = [data[at:at + RECORD] for at in range(start, end, RECORD)]
    kept = b"".join(r for r in records if not r.startswith(key.encode()))
    open(path, "wb").write(data[:start] + kept + data[end:])


def to_big_endian(path):
    """The same file as a big-endian machine writes it: stamp, header location, data words."""
    data = bytearray(open(path, "rb").read())
    start, _ = header_span(data)
    words = struct.unpack("<%di" % ((start - 20 * 4) // 4), data[80:start])
    data[4:8] = struct.pack(">i", struct.unpack("<i", data[4:8])[0])
    data[8:12] = bytes([0x11, 0x11, 0x00, 0x00])
    data[80:start] = struct.pack(">%di" % len(words), *words)
    open(path, "wb").write(bytes(data))


def write_cctbx(out):
    from cctbx import crystal, miller
    from cctbx.array_family import flex
    symmetry = crystal.symmetry(unit_cell=(55, 65, 75, 90, 90, 90), space_group_symbol="P 21 21 2")
    indices = symmetry.build_miller_set(anomalous_flag=False, d_min=3.0)
    f, sigf = wilson_amplitudes(indices.size(), 11)
    amplitudes = miller.array(indices, data=flex.double(f.astype(float)),
                              sigmas=flex.double(sigf.astype(float)))
    amplitudes.set_observation_type_xray_amplitude()
    amplitudes.as_mtz_dataset(column_root_label="FOBS").mtz_object().write(out)


def summary(path, f_label, sigf_label):
    mtz = gemmi.read_mtz_file(path)
    f = mtz.column_with_label(f_label).array
    sigf = mtz.column_with_label(sigf_label).array
    present = ~(np.isnan(f) | np.isnan(sigf))
    d = mtz.cell.calculate_d_array(mtz.make_miller_array()[present])
    c = mtz.cell
    print("    Space-group name: %10s" % mtz.spacegroup.hm)
    print("    Unit cell: %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f" %
          (c.a, c.b, c.c, c.alpha, c.beta, c.gamma))
    print("    Resolution range: %7.2f %7.2f" % (d.min(), d.max()))


def main(args):
    if args[0] == "gemmi":
        write_gemmi(args[1], args[2])
    elif args[0] == "cctbx":
        write_cctbx(args[1])
    elif args[0] == "summary":
        summary(*args[1:4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
