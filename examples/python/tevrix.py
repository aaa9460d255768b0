"""ctypes binding of libtevrix_device_library's C interface.

Every function of the interface is declared with its argument and result
types, and every record is a ctypes.Structure with the C record's fields in
order and width, so the records can be passed by reference and read in
place. Names follow the C header (tevrixdevicelibrary.h). The records' texts
read as str (UTF-8); text arguments take str or bytes.

    import ctypes
    import tevrix
    lib = tevrix.load()  # or tevrix.load("/path/libtevrix_device_library.so.1")
    devices = ctypes.POINTER(tevrix.tevrix_device_t)()
    count = ctypes.c_int()
    lib.tevrix_available_devices(ctypes.byref(devices), ctypes.byref(count))
    info = ctypes.POINTER(tevrix.tevrix_device_info_t)()
    tevrix.check("tevrix_create_device_information", lib.tevrix_create_device_information(ctypes.byref(info)))
    # The 384-well query first: that reader answers the 96-well one too.
    measurements = [("dorv384", lib.tevrix_dorv384_measurement_supported),
                    ("dorv96", lib.tevrix_dorv96_measurement_supported),
                    ("sivo96", lib.tevrix_sivo96_measurement_supported),
                    ("ovra96", lib.tevrix_ovra96_measurement_supported),
                    ("ovrasolo", lib.tevrix_ovrasolo_measurement_supported)]
    for device in devices[:count.value]:
        handle = ctypes.c_uint32()
        tevrix.check("tevrix_open_device", lib.tevrix_open_device(device, ctypes.byref(handle)))
        tevrix.check("tevrix_get_device_information", lib.tevrix_get_device_information(handle, info))
        measures = next((name for name, supported in measurements if supported(handle)), "nothing")
        print(device.serial_number, info.contents.ref_number, info.contents.firmware_version, measures)
        lib.tevrix_free_device(handle)
    lib.tevrix_free_device_information(info)
    lib.tevrix_free_available_devices()

Records with arrays or texts that the library fills (device information,
wavelength, module and filter-set lists, multiple measurement results) must
come from their tevrix_create_* function and go back to the matching
tevrix_free_* function; the others may live in Python's memory.
"""

import ctypes
import ctypes.util
import os
from ctypes import POINTER, Structure, c_bool, c_char_p, c_float, c_int, c_uint8, c_uint16, c_uint32

# ---- Enumerations: 32 bits wide wherever they are stored ------------------

tevrix_error_code = c_uint32
TEVRIX_ERROR_NONE = 0
TEVRIX_ERROR_GENERIC = 1
TEVRIX_ERROR_NOT_CONNECTED = 2
TEVRIX_ERROR_INVALID_ARGUMENT = 3
TEVRIX_ERROR_OUT_OF_MEMORY = 4
TEVRIX_ERROR_NOT_SUPPORTED = 5
TEVRIX_ERROR_COMMUNICATION_FAILED = 6
TEVRIX_ERROR_REQUEST_FAILED = 7
TEVRIX_ERROR_DEVICE_NOT_FOUND = 0x101
TEVRIX_ERROR_DEVICE_API_TOO_NEW = 0x103
TEVRIX_ERROR_DEVICE_ALREADY_OPEN = 0x104
TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE = 0x201
TEVRIX_ERROR_UPDATE_INVALID_PACKAGE = 0x202
TEVRIX_ERROR_UPDATE_FAILED = 0x203
TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS = 0x204
TEVRIX_ERROR_DEVICE_REPORTED = 0x8001
TEVRIX_ERROR_NOT_INITIALIZED = 0x8002
TEVRIX_ERROR_SLOT_UNDEFINED = 0x8003
TEVRIX_ERROR_REQUEST_ABANDONED = 0x8004
TEVRIX_ERROR_CHECKSUM_MISMATCH = 0x8006
TEVRIX_ERROR_REBOOT_FAILED = 0x8009
TEVRIX_ERROR_INIT_API_TOO_NEW = 0x800B

tevrix_device_types = c_uint32
TEVRIX_DEVICE_TYPE_UNKNOWN = 0
TEVRIX_DEVICE_TYPE_OVRA96 = 1
TEVRIX_DEVICE_TYPE_OVRASOLO = 2
TEVRIX_DEVICE_TYPE_DORV96 = 3
TEVRIX_DEVICE_TYPE_OVRA_SHARED = 4
TEVRIX_DEVICE_TYPE_DORV384 = 5
TEVRIX_DEVICE_TYPE_SIVO96 = 6

tevrix_device_state = c_uint32
TEVRIX_DEVICE_STATE_UNKNOWN = 0
TEVRIX_DEVICE_STATE_OK = 1
TEVRIX_DEVICE_STATE_BOOTLOADER = 2
TEVRIX_DEVICE_STATE_ERROR = 3

tevrix_device_slot_state = c_uint32
TEVRIX_DEVICE_SLOT_STATE_UNKNOWN = 0
TEVRIX_DEVICE_SLOT_STATE_EMPTY = 1
TEVRIX_DEVICE_SLOT_STATE_OCCUPIED = 2
TEVRIX_DEVICE_SLOT_STATE_UNDEFINED = 3

tevrix_device_readout_orientation = c_uint32
TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN = 0
TEVRIX_DEVICE_READOUT_ORIENTATION_UP = 1
TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN = 2

tevrix_integration_time = c_uint32
TEVRIX_INTEGRATION_TIME_100_MS = 0
TEVRIX_INTEGRATION_TIME_2_S = 1
TEVRIX_INTEGRATION_TIME_20_S = 2
TEVRIX_INTEGRATION_TIME_CUSTOM = 3

# ---- Records ---------------------------------------------------------------


class tevrix_device_t(Structure):
    _fields_ = [
        ("type", tevrix_device_types),
        ("serial_number", c_char_p),
        ("vendor_id", c_uint16),
        ("product_id", c_uint16),
    ]


class tevrix_device_info_t(Structure):
    _fields_ = [
        ("serial_number", c_char_p),
        ("ref_number", c_char_p),
        ("firmware_version", c_char_p),
        ("type", tevrix_device_types),
    ]


class tevrix_ovra96_single_measurement_config_t(Structure):
    _fields_ = [
        ("signal_wavelength", c_uint16),
        ("reference_wavelength", c_uint16),
        ("trigger_flag", c_bool),
    ]


class tevrix_ovra96_single_measurement_result_t(Structure):
    _fields_ = [("values", c_float * 96)]


class tevrix_ovra96_multiple_measurement_config_t(Structure):
    _fields_ = [
        ("wavelengths", POINTER(c_uint16)),
        ("count", c_uint32),
        ("trigger_flag", c_bool),
    ]


class tevrix_ovra96_multiple_measurement_result_t(Structure):
    _fields_ = [
        ("values", POINTER(c_float * 96)),
        ("count", c_uint32),
    ]


class tevrix_ovra96_wavelengths_t(Structure):
    _fields_ = [
        ("wavelengths", POINTER(c_uint16)),
        ("count", c_uint32),
    ]


class tevrix_ovra96_module_data_t(Structure):
    _fields_ = [
        ("slot_index", c_uint8),
        ("ref_number", c_char_p),
        ("serial_number", c_char_p),
        ("production_date", c_char_p),
        ("mask_supported_positions", c_uint8),
        ("wavelength", c_uint16),
        ("fwhm", c_uint16),
        ("ampacity", c_uint8),
        ("num_setup_attempts", c_uint32),
        ("calibrated_slot_index", c_uint8),
        ("module_state", c_uint32),
    ]


class tevrix_ovra96_modules_t(Structure):
    _fields_ = [
        ("modules", POINTER(tevrix_ovra96_module_data_t)),
        ("count", c_uint32),
    ]


class tevrix_dorv96_measurement_config_t(Structure):
    _fields_ = [
        ("integration_time", tevrix_integration_time),
        ("wells", c_bool * 96),
        ("custom_integration_time_ms", c_uint32),
    ]


class tevrix_dorv96_measurement_result_t(Structure):
    _fields_ = [("values", c_float * 96)]


class tevrix_dorv384_measurement_config_t(Structure):
    _fields_ = [
        ("integration_time", tevrix_integration_time),
        ("wells", c_bool * 384),
        ("custom_integration_time_ms", c_uint32),
    ]


class tevrix_dorv384_measurement_result_t(Structure):
    _fields_ = [
        ("values", c_float * 384),
        ("result_flag", c_bool),
    ]


class tevrix_sivo96_measurement_config_t(Structure):
    _fields_ = [
        ("filter_set_index", c_uint8),
        ("integration_time", tevrix_integration_time),
        ("wells", c_bool * 96),
        ("custom_integration_time_ms", c_uint32),
    ]


class tevrix_sivo96_measurement_result_t(Structure):
    _fields_ = [("values", c_float * 96)]


class tevrix_sivo96_filter_set_t(Structure):
    _fields_ = [
        ("index", c_uint8),
        ("excitation_nm", c_uint16 * 2),
        ("measurement_nm", c_uint16 * 2),
    ]


class tevrix_sivo96_filter_sets_t(Structure):
    _fields_ = [
        ("filter_sets", POINTER(tevrix_sivo96_filter_set_t)),
        ("count", c_uint32),
    ]


# ---- Texts -------------------------------------------------------------------


class _Text:
    """A record's const char * field, read as str and set from str or bytes.

    On the class it stays the ctypes field, with its offset and size.
    """

    def __init__(self, field):
        self._field = field

    def __get__(self, record, owner=None):
        if record is None:
            return self._field
        raw = self._field.__get__(record, owner)
        return None if raw is None else raw.decode("utf-8")

    def __set__(self, record, value):
        # ctypes keeps the encoded bytes alive with the record.
        self._field.__set__(record, value.encode("utf-8") if isinstance(value, str) else value)


for _record_type in (tevrix_device_t, tevrix_device_info_t, tevrix_ovra96_module_data_t):
    for _name, _type in _record_type._fields_:
        if _type is c_char_p:
            setattr(_record_type, _name, _Text(getattr(_record_type, _name)))


class _TextArgument(c_char_p):
    """A const char * argument: str is passed as UTF-8."""

    @classmethod
    def from_param(cls, value):
        if isinstance(value, str):
            value = value.encode("utf-8")
        return super().from_param(value)


# ---- Functions: name, result type, argument types --------------------------

_handle = c_uint32
_code = tevrix_error_code


def _record(record_type):
    """The create_/free_ pair of a library-owned record."""
    return [
        ("tevrix_create_" + record_type[0], _code, [POINTER(POINTER(record_type[1]))]),
        ("tevrix_free_" + record_type[0], None, [POINTER(record_type[1])]),
    ]


_CAPABILITIES = [
    "tevrix_dorv96_measurement_supported",
    "tevrix_dorv384_measurement_supported",
    "tevrix_sivo96_measurement_supported",
    "tevrix_sivo96_available_filter_sets_supported",
    "tevrix_ovra96_measurement_supported",
    "tevrix_ovra96_modules_supported",
    "tevrix_ovra96_available_wavelengths_supported",
    "tevrix_ovrasolo_measurement_supported",
    "tevrix_ovrasolo_available_wavelength_supported",
    "tevrix_ovrasolo_is_initialized_supported",
    "tevrix_device_readout_orientation_supported",
    "tevrix_device_slot_status_supported",
    "tevrix_device_temperature_supported",
    "tevrix_device_humidity_supported",
    "tevrix_device_uptime_supported",
    "tevrix_device_update_supported",
    "tevrix_device_parts_aligned_supported",
]

PROTOTYPES = (
    [
        # Library, enumeration and connection
        ("tevrix_library_version", None, [POINTER(c_int), POINTER(c_int), POINTER(c_int)]),
        ("tevrix_enable_logging", None, [c_bool]),
        ("tevrix_available_devices_count", c_int, []),
        ("tevrix_available_devices", None, [POINTER(POINTER(tevrix_device_t)), POINTER(c_int)]),
        ("tevrix_free_available_devices", None, []),
        ("tevrix_open_device", _code, [POINTER(tevrix_device_t), POINTER(_handle)]),
        ("tevrix_free_device", None, [_handle]),
        ("tevrix_device_open", c_bool, [_handle]),
        ("tevrix_get_device_error", _code, [_handle, POINTER(c_uint32)]),
    ]
    + [(name, c_bool, [_handle]) for name in _CAPABILITIES]
    + [
        # Device operations
        ("tevrix_get_device_status", _code, [_handle, POINTER(tevrix_device_state)]),
        ("tevrix_get_device_information", _code, [_handle, POINTER(tevrix_device_info_t)]),
        ("tevrix_get_device_temperature", _code, [_handle, POINTER(c_float)]),
        ("tevrix_get_device_humidity", _code, [_handle, POINTER(c_float)]),
        ("tevrix_get_device_readout_orientation", _code, [_handle, POINTER(tevrix_device_readout_orientation)]),
        ("tevrix_get_device_slot_status", _code, [_handle, POINTER(tevrix_device_slot_state)]),
        ("tevrix_get_device_uptime", _code, [_handle, POINTER(c_uint32)]),
        ("tevrix_get_device_parts_aligned", _code, [_handle, POINTER(c_bool)]),
        ("tevrix_ovrasolo_is_initialized", _code, [_handle, POINTER(c_bool)]),
        ("tevrix_ovra96_get_available_wavelengths", _code, [_handle, POINTER(tevrix_ovra96_wavelengths_t)]),
        ("tevrix_ovrasolo_get_available_wavelength", _code, [_handle, POINTER(c_uint16)]),
        ("tevrix_ovra96_initialize_single_measurement", _code,
         [_handle, POINTER(tevrix_ovra96_single_measurement_config_t)]),
        ("tevrix_ovra96_initialize_multiple_measurement", _code,
         [_handle, POINTER(tevrix_ovra96_multiple_measurement_config_t)]),
        ("tevrix_ovra96_single_measure", _code,
         [_handle, POINTER(tevrix_ovra96_single_measurement_config_t),
          POINTER(tevrix_ovra96_single_measurement_result_t)]),
        ("tevrix_ovra96_multiple_measure", _code,
         [_handle, POINTER(tevrix_ovra96_multiple_measurement_config_t),
          POINTER(tevrix_ovra96_multiple_measurement_result_t)]),
        ("tevrix_ovra96_get_modules", _code, [_handle, POINTER(tevrix_ovra96_modules_t)]),
        ("tevrix_ovra96_setup_modules", _code, [_handle]),
        ("tevrix_ovrasolo_initialize_measurement", _code, [_handle, c_uint16]),
        ("tevrix_ovrasolo_measure", _code, [_handle, c_uint16, POINTER(c_float)]),
        ("tevrix_dorv96_measure", _code,
         [_handle, POINTER(tevrix_dorv96_measurement_config_t), POINTER(tevrix_dorv96_measurement_result_t)]),
        ("tevrix_dorv384_measure", _code,
         [_handle, POINTER(tevrix_dorv384_measurement_config_t), POINTER(tevrix_dorv384_measurement_result_t)]),
        ("tevrix_sivo96_get_available_filter_sets", _code, [_handle, POINTER(tevrix_sivo96_filter_sets_t)]),
        ("tevrix_sivo96_measure", _code,
         [_handle, POINTER(tevrix_sivo96_measurement_config_t), POINTER(tevrix_sivo96_measurement_result_t)]),
        ("tevrix_update_device", _code, [_handle, _TextArgument]),
        ("tevrix_factory_reset_and_update_device", _code, [_handle, _TextArgument]),
    ]
    # Records owned by the library
    + _record(("device_status", tevrix_device_state))
    + _record(("device_slot_status", tevrix_device_slot_state))
    + _record(("device_readout_orientation", tevrix_device_readout_orientation))
    + _record(("ovra96_wavelengths", tevrix_ovra96_wavelengths_t))
    + _record(("ovra96_single_measurement_config", tevrix_ovra96_single_measurement_config_t))
    + [
        ("tevrix_create_ovra96_multiple_measurement_config", _code,
         [POINTER(POINTER(tevrix_ovra96_multiple_measurement_config_t)), c_uint32]),
        ("tevrix_free_ovra96_multiple_measurement_config", None,
         [POINTER(tevrix_ovra96_multiple_measurement_config_t)]),
    ]
    + _record(("ovra96_single_measurement_result", tevrix_ovra96_single_measurement_result_t))
    + _record(("ovra96_multiple_measurement_result", tevrix_ovra96_multiple_measurement_result_t))
    + _record(("ovra96_modules", tevrix_ovra96_modules_t))
    + _record(("dorv96_measurement_config", tevrix_dorv96_measurement_config_t))
    + _record(("dorv96_measurement_result", tevrix_dorv96_measurement_result_t))
    + _record(("dorv384_measurement_config", tevrix_dorv384_measurement_config_t))
    + _record(("dorv384_measurement_result", tevrix_dorv384_measurement_result_t))
    + _record(("sivo96_filter_sets", tevrix_sivo96_filter_sets_t))
    + _record(("sivo96_measurement_config", tevrix_sivo96_measurement_config_t))
    + _record(("sivo96_measurement_result", tevrix_sivo96_measurement_result_t))
    + _record(("device_information", tevrix_device_info_t))
)

LIBRARY_FILE = "libtevrix_device_library.so.1"


def load(path=None):
    """Loads the library and declares every function on it.

    path: the library file; by default the environment's TEVRIX_LIBRARY, else
    the file the dynamic linker finds by name.
    """
    if path is None:
        path = os.environ.get("TEVRIX_LIBRARY") or ctypes.util.find_library("tevrix_device_library") or LIBRARY_FILE
    library = ctypes.CDLL(path)
    for name, restype, argtypes in PROTOTYPES:
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


class TevrixError(Exception):
    """A call that answered another code than TEVRIX_ERROR_NONE."""

    def __init__(self, call, code):
        super().__init__(f"{call} failed with 0x{code:X}")
        self.call = call
        self.code = code


def check(call, code):
    """Raises TevrixError unless code is TEVRIX_ERROR_NONE."""
    if code != TEVRIX_ERROR_NONE:
        raise TevrixError(call, code)
