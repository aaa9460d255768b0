#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/tevrixdevicelibrary.h"

// The record kinds the C interface hands out, one row each:
//     X(name, record type, ApiMemory accessor)
// `name` completes tevrix_create_<name> and tevrix_free_<name>. The one kind
// whose create function also takes a count comes through X_COUNTED, so an
// expansion into the exported functions can write that create by hand;
// expansions that treat every kind alike pass the same macro twice. The rows
// stand in the order the registry builds its storages (and destroys them in
// reverse).
#define TVX_RECORD_KINDS(X, X_COUNTED)                                                                                \
    X(device_status, tevrix_device_state, deviceStatus)                                                               \
    X(device_slot_status, tevrix_device_slot_state, deviceSlotStatus)                                                 \
    X(device_readout_orientation, tevrix_device_readout_orientation, deviceReadoutOrientation)                        \
    X(ovra96_wavelengths, tevrix_ovra96_wavelengths_t, ovra96Wavelengths)                                             \
    X(ovra96_single_measurement_config, tevrix_ovra96_single_measurement_config_t, ovra96SingleMeasurementConfig)     \
    X_COUNTED(ovra96_multiple_measurement_config, tevrix_ovra96_multiple_measurement_config_t,                        \
              ovra96MultipleMeasurementConfig)                                                                        \
    X(ovra96_single_measurement_result, tevrix_ovra96_single_measurement_result_t, ovra96SingleMeasurementResult)     \
    X(ovra96_multiple_measurement_result, tevrix_ovra96_multiple_measurement_result_t,                                \
      ovra96MultipleMeasurementResult)                                                                                \
    X(ovra96_modules, tevrix_ovra96_modules_t, ovra96Modules)                                                         \
    X(dorv96_measurement_config, tevrix_dorv96_measurement_config_t, dorv96MeasurementConfig)                         \
    X(dorv96_measurement_result, tevrix_dorv96_measurement_result_t, dorv96MeasurementResult)                         \
    X(dorv384_measurement_config, tevrix_dorv384_measurement_config_t, dorv384MeasurementConfig)                      \
    X(dorv384_measurement_result, tevrix_dorv384_measurement_result_t, dorv384MeasurementResult)                      \
    X(sivo96_filter_sets, tevrix_sivo96_filter_sets_t, sivo96FilterSets)                                              \
    X(sivo96_measurement_config, tevrix_sivo96_measurement_config_t, sivo96MeasurementConfig)                         \
    X(sivo96_measurement_result, tevrix_sivo96_measurement_result_t, sivo96MeasurementResult)                         \
    X(device_information, tevrix_device_info_t, deviceInfo)

namespace tevrix::device::library::detail {

// ---- Backing objects: the arrays and texts a record points to ----

struct DeviceInfoStrings {
    std::string serialNumber;
    std::string refNumber;
    std::string firmwareVersion;
};

// The texts of one tevrix_ovra96_module_data_t.
struct Ovra96ModuleDataStrings {
    std::string serialNumber;
    std::string refNumber;
    std::string productionDate;
};

using Ovra96ModuleArray = std::vector<tevrix_ovra96_module_data_t>;
using Ovra96ModuleTexts = std::vector<Ovra96ModuleDataStrings>; // one per module, same index
using MeasurementRows = std::vector<std::array<float, 96>>;

class Ovra96ModuleBackingStorage;

// Which backing object a record kind has, as a table of declarations that
// only BackingOf names; a kind without one maps to itself.
template <typename Record>
Record backingOf(Record *);
std::vector<uint16_t> backingOf(tevrix_ovra96_wavelengths_t *);
std::vector<uint16_t> backingOf(tevrix_ovra96_multiple_measurement_config_t *);
MeasurementRows backingOf(tevrix_ovra96_multiple_measurement_result_t *);
Ovra96ModuleBackingStorage backingOf(tevrix_ovra96_modules_t *);
std::vector<tevrix_sivo96_filter_set_t> backingOf(tevrix_sivo96_filter_sets_t *);
DeviceInfoStrings backingOf(tevrix_device_info_t *);
template <typename Record>
using BackingOf = decltype(backingOf(static_cast<Record *>(nullptr)));

// Point a record's pointer, count and text fields at its backing object.
// An empty array gives a null pointer and count 0.
void syncRecord(tevrix_ovra96_wavelengths_t &record, std::vector<uint16_t> &wavelengths) noexcept;
void syncRecord(tevrix_ovra96_multiple_measurement_config_t &record, std::vector<uint16_t> &wavelengths) noexcept;
void syncRecord(tevrix_ovra96_multiple_measurement_result_t &record, MeasurementRows &rows) noexcept;
void syncRecord(tevrix_sivo96_filter_sets_t &record, std::vector<tevrix_sivo96_filter_set_t> &filterSets) noexcept;
void syncRecord(tevrix_device_info_t &record, DeviceInfoStrings &texts) noexcept;
// A module without a text triple gets empty texts.
void syncRecord(Ovra96ModuleArray &modules, Ovra96ModuleTexts &texts) noexcept;
void syncRecord(tevrix_ovra96_modules_t &record, Ovra96ModuleBackingStorage &backing) noexcept;

// The records of one kind handed out and not yet freed, each with its backing
// object. Records never move: a record's address is its key for its whole
// life. Takes no lock itself; the registry's LockedStorage guards it.
template <typename Record, typename Backing>
class MemoryStorage {
public:
    static constexpr bool kHasBacking = !std::is_same_v<Record, Backing>;

    MemoryStorage() = default;
    MemoryStorage(const MemoryStorage &) = delete;
    MemoryStorage &operator=(const MemoryStorage &) = delete;

    // A zero-filled record with a fresh backing object, synced. Throws
    // std::bad_alloc and then holds nothing new.
    Record *create()
    {
        auto record = std::make_unique<Record>();
        Record *const raw = record.get();
        if constexpr (std::is_trivially_copyable_v<Record>) {
            // Padding too: value-initialisation need not clear it.
            std::memset(raw, 0, sizeof(Record));
        }
        if constexpr (kHasBacking) {
            m_backing.emplace(raw, std::make_unique<Backing>());
            try {
                m_records.push_back(std::move(record));
            } catch (...) {
                m_backing.erase(raw);
                throw;
            }
        } else {
            m_records.push_back(std::move(record));
        }
        sync(raw);
        return raw;
    }

    // A record without a backing entry is left as it is.
    void sync(Record *record) noexcept
    {
        if constexpr (kHasBacking) {
            if (Backing *backingObject = backing(record)) {
                syncRecord(*record, *backingObject);
            }
        }
    }

    bool contains(const Record *record) const noexcept { return find(record) != m_records.end(); }

    // Null for a record this storage does not hold.
    Backing *backing(const Record *record) const noexcept
    {
        static_assert(kHasBacking);
        const auto it = m_backing.find(record);
        return it == m_backing.end() ? nullptr : it->second.get();
    }

    // Anything but a listed record (null, freed, another storage's) is ignored.
    void free(const Record *record) noexcept
    {
        const auto it = find(record);
        if (it == m_records.end()) {
            return;
        }
        if constexpr (kHasBacking) {
            m_backing.erase(record);
        }
        m_records.erase(it);
    }

    std::size_t size() const noexcept { return m_records.size(); }

private:
    auto find(const Record *record) const noexcept
    {
        return std::find_if(m_records.begin(), m_records.end(),
                            [record](const std::unique_ptr<Record> &listed) { return listed.get() == record; });
    }

    // Declared before the backing map, so at destruction every backing object
    // goes before the records.
    std::vector<std::unique_ptr<Record>> m_records;
    std::unordered_map<const Record *, std::unique_ptr<Backing>> m_backing;
};

template <typename Record>
using StorageOf = MemoryStorage<Record, BackingOf<Record>>;

// Backing of a modules record: the module array with its texts, held in a
// storage of its own that makes the one array when this object is made.
class Ovra96ModuleBackingStorage {
public:
    Ovra96ModuleBackingStorage() : m_modules(m_storage.create()) {}
    Ovra96ModuleBackingStorage(const Ovra96ModuleBackingStorage &) = delete;
    Ovra96ModuleBackingStorage &operator=(const Ovra96ModuleBackingStorage &) = delete;

    Ovra96ModuleArray &modules() noexcept { return *m_modules; }
    Ovra96ModuleTexts &texts() noexcept { return *m_storage.backing(m_modules); }
    // Points the texts of every module at its triple.
    void sync() noexcept { m_storage.sync(m_modules); }

private:
    MemoryStorage<Ovra96ModuleArray, Ovra96ModuleTexts> m_storage;
    Ovra96ModuleArray *const m_modules;
};

// One record kind of the registry, every operation under the registry's
// mutex. Cheap to copy; valid while its ApiMemory lives.
template <typename Record>
class LockedStorage {
public:
    using Backing = BackingOf<Record>;
    static constexpr bool kHasBacking = StorageOf<Record>::kHasBacking;

    LockedStorage(std::mutex &mutex, StorageOf<Record> &storage) : m_mutex(mutex), m_storage(storage) {}

    // A listed, zero-filled, synced record. Throws std::bad_alloc.
    Record *create()
    {
        std::lock_guard lock(m_mutex);
        return m_storage.create();
    }

    // As create(), then fill(record, backing) (fill(record) for a kind
    // without backing) and sync, before any other thread sees the record. If
    // fill throws, the record is freed and the exception passes on.
    template <typename Fill>
    Record *create(Fill &&fill)
    {
        std::lock_guard lock(m_mutex);
        Record *const record = m_storage.create();
        try {
            update(record, fill);
        } catch (...) {
            m_storage.free(record);
            throw;
        }
        return record;
    }

    bool contains(const Record *record) const
    {
        std::lock_guard lock(m_mutex);
        return m_storage.contains(record);
    }

    // Runs write(record, backing) (write(record) for a kind without backing)
    // and syncs the record, all while no other thread can free it. False, and
    // write not called, when the record is not listed (never handed out, or
    // freed meanwhile). write must not call back into the registry nor take
    // other locks.
    template <typename Write>
    bool withRecord(Record *record, Write &&write)
    {
        std::lock_guard lock(m_mutex);
        if (!m_storage.contains(record)) {
            return false;
        }
        update(record, write);
        return true;
    }

    void free(const Record *record) noexcept
    {
        std::lock_guard lock(m_mutex);
        m_storage.free(record);
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_storage.size();
    }

private:
    template <typename Write>
    void update(Record *record, Write &write)
    {
        // Synced even when write throws halfway through refilling the
        // backing: the record never points at storage that has moved.
        struct SyncOnExit {
            StorageOf<Record> &storage;
            Record *record;
            ~SyncOnExit() { storage.sync(record); }
        } const syncOnExit{m_storage, record};
        if constexpr (kHasBacking) {
            write(*record, *m_storage.backing(record));
        } else {
            write(*record);
        }
    }

    std::mutex &m_mutex;
    StorageOf<Record> &m_storage;
};

class ApiMemoryPrivate;

// Owns every record the C interface's create functions hand out, with the
// arrays and texts they point to; what is still held when the registry goes
// is freed with it.
//
// Threads: callers' threads (the create and free functions, the features'
// membership tests) and every device's protocol thread (completion callbacks
// writing results) reach it, only through LockedStorage, under one mutex for
// all kinds. Lock order: a device's own locks come before that mutex; a
// withRecord writer runs under it and takes no lock of its own. The process
// object owns the registry and destroys it after its devices.
class ApiMemory {
public:
    ApiMemory();
    ~ApiMemory();
    ApiMemory(const ApiMemory &) = delete;
    ApiMemory &operator=(const ApiMemory &) = delete;

#define TVX_DECLARE_RECORD_ACCESSOR(name, Type, accessor) LockedStorage<Type> accessor();
    TVX_RECORD_KINDS(TVX_DECLARE_RECORD_ACCESSOR, TVX_DECLARE_RECORD_ACCESSOR)
#undef TVX_DECLARE_RECORD_ACCESSOR

private:
    std::unique_ptr<ApiMemoryPrivate> d;
};

} // namespace tevrix::device::library::detail
