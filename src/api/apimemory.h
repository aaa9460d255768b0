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
// object, found by address in constant time. A record and its backing live
// in one entry that the storage shares with the pins of the operations
// writing it: a record freed while pinned is unlisted at once but its memory
// stays until the last pin lets go, so no new record can take its address
// while an operation still holds it. Records never move: a record's address
// is its key for its whole life. Takes no lock itself; the registry's
// LockedStorage guards it.
template <typename Record, typename Backing>
class MemoryStorage {
public:
    static constexpr bool kHasBacking = !std::is_same_v<Record, Backing>;

    struct NoBacking {};
    struct Entry {
        Record record{};
        [[no_unique_address]] std::conditional_t<kHasBacking, Backing, NoBacking> backing;
        // True from listing to free; under the guard of the storage.
        bool listed = false;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    MemoryStorage() = default;
    MemoryStorage(const MemoryStorage &) = delete;
    MemoryStorage &operator=(const MemoryStorage &) = delete;

    // A zero-filled record with a fresh backing object, synced and not yet
    // listed: made without the storage, so that a large one holds nobody up.
    // Throws std::bad_alloc.
    static EntryPtr make()
    {
        auto entry = std::make_shared<Entry>();
        if constexpr (std::is_trivially_copyable_v<Record>) {
            // Padding too: value-initialisation need not clear it.
            std::memset(&entry->record, 0, sizeof(Record));
        }
        sync(*entry);
        return entry;
    }

    // Runs write(record, backing) (write(record) for a kind without backing)
    // and syncs the record, even when write throws halfway through refilling
    // the backing: the record never points at storage that has moved.
    template <typename Write>
    static void update(Entry &entry, Write &write)
    {
        struct SyncOnExit {
            Entry &entry;
            ~SyncOnExit() { MemoryStorage::sync(entry); }
        } const syncOnExit{entry};
        if constexpr (kHasBacking) {
            write(entry.record, entry.backing);
        } else {
            write(entry.record);
        }
    }

    static void sync(Entry &entry) noexcept
    {
        if constexpr (kHasBacking) {
            syncRecord(entry.record, entry.backing);
        }
    }

    // Lists a made entry. Throws std::bad_alloc and then lists nothing.
    Record *list(const EntryPtr &entry)
    {
        Record *const record = &entry->record;
        m_entries.emplace(record, entry);
        entry->listed = true;
        return record;
    }

    // make() and list(): a listed, zero-filled, synced record.
    Record *create() { return list(make()); }

    // A record without a backing entry is left as it is.
    void sync(Record *record) noexcept
    {
        if (const EntryPtr entry = find(record)) {
            sync(*entry);
        }
    }

    // The listed entry of the record; null for anything else.
    EntryPtr find(const Record *record) const noexcept
    {
        const auto it = m_entries.find(record);
        return it == m_entries.end() ? nullptr : it->second;
    }

    bool contains(const Record *record) const noexcept { return m_entries.find(record) != m_entries.end(); }

    // Null for a record this storage does not hold.
    Backing *backing(const Record *record) const noexcept
    {
        static_assert(kHasBacking);
        const auto it = m_entries.find(record);
        return it == m_entries.end() ? nullptr : &it->second->backing;
    }

    // Unlists the record and hands its entry over, for the caller to let go
    // of outside its lock. Anything but a listed record (null, freed, another
    // storage's) is ignored and answers null.
    EntryPtr take(const Record *record) noexcept
    {
        const auto it = m_entries.find(record);
        if (it == m_entries.end()) {
            return nullptr;
        }
        EntryPtr entry = std::move(it->second);
        m_entries.erase(it);
        entry->listed = false;
        return entry;
    }

    void free(const Record *record) noexcept { take(record); }

    std::size_t size() const noexcept { return m_entries.size(); }

private:
    std::unordered_map<const Record *, EntryPtr> m_entries;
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

template <typename Record>
class LockedStorage;

// A registry record held by one operation for its whole run, from the
// membership test on the caller's thread to the last completion that writes
// it: the record's memory (and so its address) stays while the pin does,
// even when the record is freed meanwhile. A pin on nothing (the record was
// not listed) tests false. Cheap to copy; valid while its ApiMemory lives.
//
// Threads: made on the caller's thread, written and let go on any.
template <typename Record>
class PinnedRecord {
public:
    using Entry = typename StorageOf<Record>::Entry;

    PinnedRecord() = default;

    explicit operator bool() const noexcept { return m_entry != nullptr; }
    Record *get() const noexcept { return m_entry ? &m_entry->record : nullptr; }

    // Runs write(record, backing) (write(record) for a kind without backing)
    // and syncs the record under the registry's lock, while the record is
    // still listed. False, and write not called, once it was freed. write
    // must not call back into the registry nor take other locks.
    template <typename Write>
    bool write(Write &&write) const
    {
        if (!m_entry) {
            return false;
        }
        std::lock_guard lock(*m_mutex);
        if (!m_entry->listed) {
            return false;
        }
        StorageOf<Record>::update(*m_entry, write);
        return true;
    }

private:
    friend class LockedStorage<Record>;
    PinnedRecord(std::mutex &mutex, std::shared_ptr<Entry> entry) : m_mutex(&mutex), m_entry(std::move(entry)) {}

    std::mutex *m_mutex = nullptr;
    std::shared_ptr<Entry> m_entry;
};

// One record kind of the registry, every operation under the registry's
// mutex, which is held only to look up, list and unlist: records are made,
// filled and let go outside it. Cheap to copy; valid while its ApiMemory
// lives.
template <typename Record>
class LockedStorage {
public:
    using Storage = StorageOf<Record>;
    using Backing = BackingOf<Record>;
    static constexpr bool kHasBacking = Storage::kHasBacking;

    LockedStorage(std::mutex &mutex, Storage &storage) : m_mutex(mutex), m_storage(storage) {}

    // A listed, zero-filled, synced record. Throws std::bad_alloc.
    Record *create()
    {
        const auto entry = Storage::make();
        std::lock_guard lock(m_mutex);
        return m_storage.list(entry);
    }

    // As create(), then fill(record, backing) (fill(record) for a kind
    // without backing) and sync, before the record is listed and any other
    // thread sees it. If fill throws, nothing is listed and the exception
    // passes on.
    template <typename Fill>
    Record *create(Fill &&fill)
    {
        const auto entry = Storage::make();
        Storage::update(*entry, fill);
        std::lock_guard lock(m_mutex);
        return m_storage.list(entry);
    }

    bool contains(const Record *record) const
    {
        std::lock_guard lock(m_mutex);
        return m_storage.contains(record);
    }

    // The record pinned for an operation; a pin on nothing when the record is
    // not listed (never handed out, or freed).
    PinnedRecord<Record> pin(const Record *record) const
    {
        std::lock_guard lock(m_mutex);
        auto entry = m_storage.find(record);
        return entry ? PinnedRecord<Record>(m_mutex, std::move(entry)) : PinnedRecord<Record>();
    }

    // Runs write(record, backing) (write(record) for a kind without backing)
    // and syncs the record, all while no other thread can free it. False, and
    // write not called, when the record is not listed (never handed out, or
    // freed meanwhile). write must not call back into the registry nor take
    // other locks.
    template <typename Write>
    bool withRecord(const Record *record, Write &&write)
    {
        std::lock_guard lock(m_mutex);
        const auto entry = m_storage.find(record);
        if (!entry) {
            return false;
        }
        Storage::update(*entry, write);
        return true;
    }

    // Unlists the record at once; its memory goes here, outside the lock, or
    // with the last pin of an operation still running.
    void free(const Record *record) noexcept
    {
        typename Storage::EntryPtr freed;
        std::lock_guard lock(m_mutex);
        freed = m_storage.take(record);
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_storage.size();
    }

private:
    std::mutex &m_mutex;
    Storage &m_storage;
};

class ApiMemoryPrivate;

// Owns every record the C interface's create functions hand out, with the
// arrays and texts they point to; what is still held when the registry goes
// is freed with it.
//
// Threads: callers' threads (the create and free functions, the features'
// membership tests) and every device's protocol thread (completion callbacks
// writing results) reach it, only through LockedStorage and PinnedRecord,
// under one mutex for all kinds. Lock order: a device's own locks come before
// that mutex; a writer runs under it and takes no lock of its own. The
// process object owns the registry and destroys it once its devices and the
// calls inside the library are gone, so no pin outlives it.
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
