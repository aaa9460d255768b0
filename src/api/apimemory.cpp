/*
 * Ties the C records to the C++ containers that own their data, and builds the registry that holds
 * both. The syncRecord overloads store borrowed pointers, so a record is right only until its
 * container next reallocates; the storage templates therefore call them after a record is made and
 * after every write. The registry keeps one storage per record kind, all behind a single mutex.
 */
#include "api/apimemory.h"

namespace tevrix::device::library::detail {

namespace {

// Counts are 32-bit in the C records; nothing the devices report comes near.
template <typename Field, typename Vector>
void pointAt(Field *&field, uint32_t &count, Vector &elements) noexcept
{
    // A vector that was filled and then cleared may still return a non-null data(), hence the
    // explicit test.
    field = elements.empty() ? nullptr : elements.data();
    count = static_cast<uint32_t>(elements.size());
}

} // namespace

void syncRecord(tevrix_ovra96_wavelengths_t &record, std::vector<uint16_t> &wavelengths) noexcept
{
    pointAt(record.wavelengths, record.count, wavelengths);
}

void syncRecord(tevrix_ovra96_multiple_measurement_config_t &record, std::vector<uint16_t> &wavelengths) noexcept
{
    pointAt(record.wavelengths, record.count, wavelengths);
}

void syncRecord(tevrix_ovra96_multiple_measurement_result_t &record, MeasurementRows &rows) noexcept
{
    // A row is exactly 96 floats, so the rows read as the C type's float[96]s.
    static_assert(sizeof(MeasurementRows::value_type) == sizeof(*record.values));
    static_assert(std::is_standard_layout_v<MeasurementRows::value_type>);
    // With 3 rows, count is 3 and values[2][95] is the last of 288 contiguous floats.
    record.values = rows.empty() ? nullptr : reinterpret_cast<float(*)[96]>(rows.data());
    record.count = static_cast<uint32_t>(rows.size());
}

void syncRecord(tevrix_sivo96_filter_sets_t &record, std::vector<tevrix_sivo96_filter_set_t> &filterSets) noexcept
{
    pointAt(record.filter_sets, record.count, filterSets);
}

void syncRecord(tevrix_device_info_t &record, DeviceInfoStrings &texts) noexcept
{
    // A short string may keep its characters inside the string object, so these pointers also rely
    // on the texts staying at their address.
    record.serial_number = texts.serialNumber.c_str();
    record.ref_number = texts.refNumber.c_str();
    record.firmware_version = texts.firmwareVersion.c_str();
}

void syncRecord(Ovra96ModuleArray &modules, Ovra96ModuleTexts &texts) noexcept
{
    for (std::size_t i = 0; i < modules.size(); ++i) {
        tevrix_ovra96_module_data_t &module = modules[i];
        // With 3 modules and 2 triples, module 2 takes the literal below, which outlives every
        // record.
        if (i < texts.size()) {
            module.ref_number = texts[i].refNumber.c_str();
            module.serial_number = texts[i].serialNumber.c_str();
            module.production_date = texts[i].productionDate.c_str();
        } else {
            module.ref_number = module.serial_number = module.production_date = "";
        }
    }
}

void syncRecord(tevrix_ovra96_modules_t &record, Ovra96ModuleBackingStorage &backing) noexcept
{
    // Reaches the overload above through the inner storage; the next line sets only the array
    // pointer and count.
    backing.sync();
    pointAt(record.modules, record.count, backing.modules());
}

class ApiMemoryPrivate {
public:
    // Guards every storage below and everything they own.
    std::mutex mutex;
#define TVX_RECORD_STORAGE(name, Type, accessor) StorageOf<Type> accessor;
    TVX_RECORD_KINDS(TVX_RECORD_STORAGE, TVX_RECORD_STORAGE)
#undef TVX_RECORD_STORAGE
};

ApiMemory::ApiMemory() : d(std::make_unique<ApiMemoryPrivate>()) {}

// Defined here because unique_ptr needs the complete ApiMemoryPrivate to delete it.
ApiMemory::~ApiMemory() = default;

// The accessor itself takes no lock; each operation on the returned handle does, so two in a row
// are not atomic.
#define TVX_DEFINE_RECORD_ACCESSOR(name, Type, accessor)                                                              \
    LockedStorage<Type> ApiMemory::accessor() { return LockedStorage<Type>(d->mutex, d->accessor); }
TVX_RECORD_KINDS(TVX_DEFINE_RECORD_ACCESSOR, TVX_DEFINE_RECORD_ACCESSOR)
#undef TVX_DEFINE_RECORD_ACCESSOR

} // namespace tevrix::device::library::detail
