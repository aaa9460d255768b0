"""The Python client (examples/python/tevrix.py) against the shipped library.

Run by CTest with TEVRIX_LIBRARY (the shared library), TVX_FAKEHID_LIBRARY
(the hidapi double, loaded first so the library binds to it) and
TVX_FAKEHID_READERS (one reader of each kind, "kind:serial,...").
"""

import contextlib
import ctypes
import io
import math
import os
import re
import sys
import textwrap
import unittest
from ctypes import POINTER, byref, c_bool, c_float, c_int, c_uint16, c_uint32

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "examples", "python"))

import tevrix  # noqa: E402

FAKEHID = ctypes.CDLL(os.environ["TVX_FAKEHID_LIBRARY"], mode=ctypes.RTLD_GLOBAL)
LIB = tevrix.load(os.environ["TEVRIX_LIBRARY"])
# Serial number -> kind, as the double was told, and the double's number of
# each reader (it numbers them in the order listed, from 1).
LISTED = [item.split(":")[:2] for item in os.environ["TVX_FAKEHID_READERS"].split(",")]
READERS = {serial: kind for kind, serial in LISTED}
READER_NUMBERS = {serial: number for number, (_, serial) in enumerate(LISTED, start=1)}

# The kind an open reader reports. The 384-well reader shows the USB identity
# the absorbance readers share and is neither of them, so it stays of that kind.
KINDS = {
    "ovra96": tevrix.TEVRIX_DEVICE_TYPE_OVRA96,
    "ovrasolo": tevrix.TEVRIX_DEVICE_TYPE_OVRASOLO,
    "dorv96": tevrix.TEVRIX_DEVICE_TYPE_DORV96,
    "dorv384": tevrix.TEVRIX_DEVICE_TYPE_OVRA_SHARED,
    "sivo96": tevrix.TEVRIX_DEVICE_TYPE_SIVO96,
}


class FakeHidStats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "calls", "inits", "enumerations", "opens", "reads", "writes", "closes", "open_handles",
        "double_closes", "use_after_close", "concurrent_use", "bad_writes", "unknown_handles")]


FAKEHID.tvx_fakehid_get_stats.argtypes = [POINTER(FakeHidStats)]
FAKEHID.tvx_fakehid_get_stats.restype = None
FAKEHID.tvx_fakehid_misuse.argtypes = []
FAKEHID.tvx_fakehid_misuse.restype = ctypes.c_uint64
FAKEHID.tvx_fakehid_set_sample_reading.argtypes = [c_int] + [ctypes.c_int32] * 4
FAKEHID.tvx_fakehid_set_sample_reading.restype = c_bool
# What the virtual readers measure in a well.
FAKEHID.tvx_fakehid_absorbance_value.argtypes = [ctypes.c_size_t, c_int]
FAKEHID.tvx_fakehid_luminescence_value.argtypes = [ctypes.c_size_t, ctypes.c_size_t, c_uint32]
FAKEHID.tvx_fakehid_fluorescence_value.argtypes = [ctypes.c_size_t, c_uint32, c_uint32]
for _value in ("absorbance", "luminescence", "fluorescence"):
    getattr(FAKEHID, f"tvx_fakehid_{_value}_value").restype = c_float


def absorbance_plate(wavelength):
    return [FAKEHID.tvx_fakehid_absorbance_value(well, wavelength) for well in range(96)]


def luminescence_plate(wells, microseconds):
    return [FAKEHID.tvx_fakehid_luminescence_value(well, wells, microseconds) for well in range(wells)]


def fluorescence_plate(filter_set, milliseconds):
    return [FAKEHID.tvx_fakehid_fluorescence_value(well, filter_set, milliseconds) for well in range(96)]


def ok(call, code):
    tevrix.check(call, code)


class Record:
    """A library-owned record: made by tevrix_create_<name>, freed on exit."""

    def __init__(self, name, record_type, *args):
        self.pointer = POINTER(record_type)()
        ok("tevrix_create_" + name, getattr(LIB, "tevrix_create_" + name)(byref(self.pointer), *args))
        self.free = getattr(LIB, "tevrix_free_" + name)

    def __enter__(self):
        return self.pointer

    def __exit__(self, *exc):
        self.free(self.pointer)


class Prototypes(unittest.TestCase):
    def test_every_declared_function_has_its_prototype(self):
        with open(os.path.join(SOURCE, "src", "api", "tevrixdevicelibrary.h")) as header:
            text = re.sub(r"/\*.*?\*/", "", header.read(), flags=re.S)
        declared = {}
        for name, parameters in re.findall(r"TEVRIX_EXPORT[^;(]*?\b(tevrix_\w+)\s*\(([^)]*)\)\s*;", text, re.S):
            parameters = parameters.strip()
            declared[name] = 0 if parameters in ("", "void") else parameters.count(",") + 1
        self.assertEqual(len(declared), 85)
        prototypes = {name: len(argtypes) for name, _, argtypes in tevrix.PROTOTYPES}
        self.assertEqual(prototypes, declared)

    def test_records_have_the_header_layout(self):
        with open(os.path.join(HERE, "headerlayout.h")) as layout:
            text = layout.read()
        checked = 0
        for name, size in re.findall(r"^TVX_SIZE\((tevrix_\w+), (\d+)\);", text, re.M):
            self.assertEqual(ctypes.sizeof(getattr(tevrix, name)), int(size), name)
            checked += 1
        for name, field, offset in re.findall(r"^TVX_OFFSET\((tevrix_\w+), (\w+), (\d+)\);", text, re.M):
            self.assertEqual(getattr(getattr(tevrix, name), field).offset, int(offset), f"{name}.{field}")
            checked += 1
        self.assertGreater(checked, 40)


class Measurements(unittest.TestCase):
    def test_a_reader_of_each_kind(self):
        devices = POINTER(tevrix.tevrix_device_t)()
        count = c_int()
        LIB.tevrix_available_devices(byref(devices), byref(count))
        listed = [devices[i] for i in range(count.value)]
        self.assertEqual(sorted(d.serial_number for d in listed), sorted(READERS))
        for device in listed:
            serial = device.serial_number
            kind = READERS[serial]
            with self.subTest(kind=kind):
                handle = c_uint32()
                ok("tevrix_open_device", LIB.tevrix_open_device(byref(device), byref(handle)))
                try:
                    self.identity(handle, serial, kind)
                    getattr(self, "measure_" + kind)(handle, READER_NUMBERS[serial])
                finally:
                    LIB.tevrix_free_device(handle)
                self.assertFalse(LIB.tevrix_device_open(handle))
        LIB.tevrix_free_available_devices()
        stats = FakeHidStats()
        FAKEHID.tvx_fakehid_get_stats(byref(stats))
        self.assertEqual(stats.open_handles, 0)
        self.assertEqual(FAKEHID.tvx_fakehid_misuse(), 0)

    def identity(self, handle, serial, kind):
        state = tevrix.tevrix_device_state()
        ok("tevrix_get_device_status", LIB.tevrix_get_device_status(handle, byref(state)))
        self.assertEqual(state.value, tevrix.TEVRIX_DEVICE_STATE_OK)
        with Record("device_information", tevrix.tevrix_device_info_t) as info:
            ok("tevrix_get_device_information", LIB.tevrix_get_device_information(handle, info))
            # The label the serial number is read from carries the one on the bus.
            self.assertEqual(info.contents.serial_number, serial)
            self.assertEqual(info.contents.ref_number, "REF-" + kind)
            # The virtual readers' system version, 0x02040000.
            self.assertEqual(info.contents.firmware_version, str(0x02040000))
            self.assertEqual(info.contents.type, KINDS[kind])

    def measure_ovra96(self, handle, reader):
        with Record("ovra96_wavelengths", tevrix.tevrix_ovra96_wavelengths_t) as wavelengths:
            ok("tevrix_ovra96_get_available_wavelengths", LIB.tevrix_ovra96_get_available_wavelengths(handle, wavelengths))
            available = wavelengths.contents.wavelengths[:wavelengths.contents.count]
        self.assertEqual(available, [405, 450, 492, 620])

        single = tevrix.tevrix_ovra96_single_measurement_config_t(450, 0, False)
        result = tevrix.tevrix_ovra96_single_measurement_result_t()
        ok("tevrix_ovra96_initialize_single_measurement", LIB.tevrix_ovra96_initialize_single_measurement(handle, byref(single)))
        ok("tevrix_ovra96_single_measure", LIB.tevrix_ovra96_single_measure(handle, byref(single), byref(result)))
        self.assertEqual(list(result.values), absorbance_plate(450))

        # Two wavelengths and a skipped entry: one row each, in configuration order.
        with Record("ovra96_multiple_measurement_config", tevrix.tevrix_ovra96_multiple_measurement_config_t, 3) as config, \
                Record("ovra96_multiple_measurement_result", tevrix.tevrix_ovra96_multiple_measurement_result_t) as rows:
            for i, wavelength in enumerate((620, 0, 405)):
                config.contents.wavelengths[i] = wavelength
            ok("tevrix_ovra96_initialize_multiple_measurement", LIB.tevrix_ovra96_initialize_multiple_measurement(handle, config))
            ok("tevrix_ovra96_multiple_measure", LIB.tevrix_ovra96_multiple_measure(handle, config, rows))
            self.assertEqual(rows.contents.count, 2)
            for row, wavelength in enumerate((620, 405)):
                self.assertEqual(list(rows.contents.values[row]), absorbance_plate(wavelength))

        # An optical module for each wavelength, its texts as str.
        with Record("ovra96_modules", tevrix.tevrix_ovra96_modules_t) as modules:
            ok("tevrix_ovra96_get_modules", LIB.tevrix_ovra96_get_modules(handle, modules))
            fitted = modules.contents.modules[:modules.contents.count]
            self.assertEqual([m.wavelength for m in fitted], available)
            for module in fitted:
                for text in (module.ref_number, module.serial_number, module.production_date):
                    self.assertIsInstance(text, str)
                    self.assertNotEqual(text, "")

    def measure_ovrasolo(self, handle, reader):
        wavelength = c_uint16()
        value = c_float()
        ok("tevrix_ovrasolo_get_available_wavelength", LIB.tevrix_ovrasolo_get_available_wavelength(handle, byref(wavelength)))
        self.assertEqual(wavelength.value, 405)
        ok("tevrix_ovrasolo_initialize_measurement", LIB.tevrix_ovrasolo_initialize_measurement(handle, wavelength))
        initialized = c_bool()
        ok("tevrix_ovrasolo_is_initialized", LIB.tevrix_ovrasolo_is_initialized(handle, byref(initialized)))
        self.assertTrue(initialized.value)
        self.assertTrue(FAKEHID.tvx_fakehid_set_sample_reading(reader, 500, 800, 1000, 1000))
        ok("tevrix_ovrasolo_measure", LIB.tevrix_ovrasolo_measure(handle, wavelength, byref(value)))
        # Signal 500 and reference 800 against 1000 and 1000.
        self.assertEqual(value.value, c_float(-math.log10((500 / 1000) / (800 / 1000))).value)

    def measure_dorv96(self, handle, reader):
        config = tevrix.tevrix_dorv96_measurement_config_t()
        config.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_CUSTOM
        config.custom_integration_time_ms = 51
        config.wells[:] = [True] * 96
        result = tevrix.tevrix_dorv96_measurement_result_t()
        ok("tevrix_dorv96_measure", LIB.tevrix_dorv96_measure(handle, byref(config), byref(result)))
        self.assertEqual(list(result.values), luminescence_plate(96, 51_000))

    def measure_dorv384(self, handle, reader):
        with Record("dorv384_measurement_config", tevrix.tevrix_dorv384_measurement_config_t) as config, \
                Record("dorv384_measurement_result", tevrix.tevrix_dorv384_measurement_result_t) as result:
            config.contents.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_100_MS
            config.contents.wells[:] = [True] * 384
            ok("tevrix_dorv384_measure", LIB.tevrix_dorv384_measure(handle, config, result))
            self.assertEqual(list(result.contents.values), luminescence_plate(384, 100_000))
            self.assertFalse(result.contents.result_flag)

    def measure_sivo96(self, handle, reader):
        with Record("sivo96_filter_sets", tevrix.tevrix_sivo96_filter_sets_t) as sets:
            ok("tevrix_sivo96_get_available_filter_sets", LIB.tevrix_sivo96_get_available_filter_sets(handle, sets))
            listed = [(s.index, list(s.excitation_nm), list(s.measurement_nm))
                      for s in sets.contents.filter_sets[:sets.contents.count]]
        self.assertEqual(listed, [(0, [485, 530], [528, 590]), (1, [360, 544], [460, 590])])
        config = tevrix.tevrix_sivo96_measurement_config_t()
        config.filter_set_index = 1
        config.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_CUSTOM
        config.custom_integration_time_ms = 51
        config.wells[:] = [True] * 96
        result = tevrix.tevrix_sivo96_measurement_result_t()
        ok("tevrix_sivo96_measure", LIB.tevrix_sivo96_measure(handle, byref(config), byref(result)))
        self.assertEqual(list(result.values), fluorescence_plate(1, 51))


class Docstring(unittest.TestCase):
    def test_the_example_runs_as_written(self):
        start = tevrix.__doc__.index("    import ctypes\n")
        example = textwrap.dedent(tevrix.__doc__[start:tevrix.__doc__.index("\n\n", start)])
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(example, "tevrix docstring", "exec"), {})
        # A line per reader: its serial number, reference number and firmware version, as str, and the
        # measurement it offers, named as its kind: the 384-well reader's is not taken for the 96-well one.
        lines = sorted(printed.getvalue().splitlines())
        self.assertEqual(lines, sorted(f"{serial} REF-{kind} {0x02040000} {kind}" for serial, kind in READERS.items()))
        self.assertEqual(FAKEHID.tvx_fakehid_misuse(), 0)

    def test_text_arguments_take_str(self):
        # ctypes takes the path as str; the handle that names no reader answers.
        self.assertEqual(LIB.tevrix_update_device(0x7FFFFFFF, "/no/such/package.zip"),
                         tevrix.TEVRIX_ERROR_INVALID_ARGUMENT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
