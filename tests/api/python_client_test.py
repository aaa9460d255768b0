"""The Python client (examples/python/tevrix.py) against the shipped library.

Run by CTest with TEVRIX_LIBRARY (the shared library), TVX_FAKEHID_LIBRARY
(the hidapi double, loaded first so the library binds to it) and
TVX_FAKEHID_READERS (one reader of each kind, "kind:serial,...").
"""

import ctypes
import math
import os
import re
import sys
import unittest
from ctypes import POINTER, byref, c_bool, c_float, c_int, c_uint16, c_uint32

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "examples", "python"))

import tevrix  # noqa: E402

FAKEHID = ctypes.CDLL(os.environ["TVX_FAKEHID_LIBRARY"], mode=ctypes.RTLD_GLOBAL)
LIB = tevrix.load(os.environ["TEVRIX_LIBRARY"])
# Serial number -> kind, as the double was told.
READERS = {serial: kind for kind, serial in (item.split(":")[:2] for item in os.environ["TVX_FAKEHID_READERS"].split(","))}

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


def plate_value(well, key, integration):
    """The virtual readers' measured value (plateValue in
    tests/support/measurementfirmware.cpp). Every term is a small integer or
    half-integer, so the float sum is exact and equals this double."""
    value = float(well) + 1000.0 * (key % 1000) + 0.5 * (integration % 16)
    assert c_float(value).value == value
    return value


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
        self.assertEqual(sorted(d.serial_number.decode() for d in listed), sorted(READERS))
        for device in listed:
            serial = device.serial_number.decode()
            kind = READERS[serial]
            with self.subTest(kind=kind):
                handle = c_uint32()
                ok("tevrix_open_device", LIB.tevrix_open_device(byref(device), byref(handle)))
                try:
                    self.identity(handle, serial, kind)
                    getattr(self, "measure_" + kind)(handle)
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
            # The virtual readers' label carries no serial-number field, so
            # the whole label stands for it.
            self.assertEqual(info.contents.serial_number.decode(), "Tevrix " + kind)
            self.assertEqual(info.contents.ref_number.decode(), "REF-" + kind)
            self.assertEqual(info.contents.firmware_version.decode(), str(0x01000000))
            self.assertEqual(info.contents.type, KINDS[kind])

    def measure_ovra96(self, handle):
        with Record("ovra96_wavelengths", tevrix.tevrix_ovra96_wavelengths_t) as wavelengths:
            ok("tevrix_ovra96_get_available_wavelengths", LIB.tevrix_ovra96_get_available_wavelengths(handle, wavelengths))
            available = wavelengths.contents.wavelengths[:wavelengths.contents.count]
        self.assertEqual(available, [405, 450, 492, 620])

        single = tevrix.tevrix_ovra96_single_measurement_config_t(450, 0, False)
        result = tevrix.tevrix_ovra96_single_measurement_result_t()
        ok("tevrix_ovra96_initialize_single_measurement", LIB.tevrix_ovra96_initialize_single_measurement(handle, byref(single)))
        ok("tevrix_ovra96_single_measure", LIB.tevrix_ovra96_single_measure(handle, byref(single), byref(result)))
        self.assertEqual(list(result.values), [plate_value(well, 450, 0) for well in range(96)])

        # Two wavelengths and a skipped entry: one row each, in configuration order.
        with Record("ovra96_multiple_measurement_config", tevrix.tevrix_ovra96_multiple_measurement_config_t, 3) as config, \
                Record("ovra96_multiple_measurement_result", tevrix.tevrix_ovra96_multiple_measurement_result_t) as rows:
            for i, wavelength in enumerate((620, 0, 405)):
                config.contents.wavelengths[i] = wavelength
            ok("tevrix_ovra96_initialize_multiple_measurement", LIB.tevrix_ovra96_initialize_multiple_measurement(handle, config))
            ok("tevrix_ovra96_multiple_measure", LIB.tevrix_ovra96_multiple_measure(handle, config, rows))
            self.assertEqual(rows.contents.count, 2)
            for row, wavelength in enumerate((620, 405)):
                self.assertEqual(list(rows.contents.values[row]), [plate_value(well, wavelength, 0) for well in range(96)])

    def measure_ovrasolo(self, handle):
        wavelength = c_uint16()
        value = c_float()
        ok("tevrix_ovrasolo_get_available_wavelength", LIB.tevrix_ovrasolo_get_available_wavelength(handle, byref(wavelength)))
        self.assertEqual(wavelength.value, 405)
        ok("tevrix_ovrasolo_initialize_measurement", LIB.tevrix_ovrasolo_initialize_measurement(handle, wavelength))
        initialized = c_bool()
        ok("tevrix_ovrasolo_is_initialized", LIB.tevrix_ovrasolo_is_initialized(handle, byref(initialized)))
        self.assertTrue(initialized.value)
        ok("tevrix_ovrasolo_measure", LIB.tevrix_ovrasolo_measure(handle, wavelength, byref(value)))
        # The reader's final reading: signal 500 and reference 800 against 1000 and 1000.
        self.assertEqual(value.value, c_float(-math.log10((500 / 1000) / (800 / 1000))).value)

    def measure_dorv96(self, handle):
        config = tevrix.tevrix_dorv96_measurement_config_t()
        config.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_CUSTOM
        config.custom_integration_time_ms = 51
        config.wells[:] = [True] * 96
        result = tevrix.tevrix_dorv96_measurement_result_t()
        ok("tevrix_dorv96_measure", LIB.tevrix_dorv96_measure(handle, byref(config), byref(result)))
        self.assertEqual(list(result.values), [plate_value(well, 0, 51_000) for well in range(96)])

    def measure_dorv384(self, handle):
        with Record("dorv384_measurement_config", tevrix.tevrix_dorv384_measurement_config_t) as config, \
                Record("dorv384_measurement_result", tevrix.tevrix_dorv384_measurement_result_t) as result:
            config.contents.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_100_MS
            config.contents.wells[:] = [True] * 384
            ok("tevrix_dorv384_measure", LIB.tevrix_dorv384_measure(handle, config, result))
            self.assertEqual(list(result.contents.values), [plate_value(well, 0, 100_000) for well in range(384)])
            self.assertFalse(result.contents.result_flag)

    def measure_sivo96(self, handle):
        with Record("sivo96_filter_sets", tevrix.tevrix_sivo96_filter_sets_t) as sets:
            ok("tevrix_sivo96_get_available_filter_sets", LIB.tevrix_sivo96_get_available_filter_sets(handle, sets))
            listed = [(s.index, list(s.excitation_nm), list(s.measurement_nm))
                      for s in sets.contents.filter_sets[:sets.contents.count]]
        self.assertEqual(listed, [(0, [485, 20], [528, 20]), (1, [530, 25], [590, 35])])
        config = tevrix.tevrix_sivo96_measurement_config_t()
        config.filter_set_index = 1
        config.integration_time = tevrix.TEVRIX_INTEGRATION_TIME_CUSTOM
        config.custom_integration_time_ms = 51
        config.wells[:] = [True] * 96
        result = tevrix.tevrix_sivo96_measurement_result_t()
        ok("tevrix_sivo96_measure", LIB.tevrix_sivo96_measure(handle, byref(config), byref(result)))
        self.assertEqual(list(result.values), [plate_value(well, 1, 51) for well in range(96)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
