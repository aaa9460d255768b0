// Loads the shipped library, leaves records with it and unloads it. Once it is
// unloaded nothing refers to what it still held, so the sanitizer build's leak
// check reports any record the unload did not free.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "tevrixdevicelibrary.h"

namespace {

class Library {
public:
    Library() : m_handle(dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return m_handle != nullptr; }

    template <typename Function>
    Function *function(const char *name) const
    {
        return reinterpret_cast<Function *>(dlsym(m_handle, name));
    }

    void unload()
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
            m_handle = nullptr;
        }
    }

private:
    void *m_handle;
};

#define TVX_FUNCTION(library, name) (library).function<decltype(name)>(#name)

bool stillLoaded()
{
    void *const handle = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// Records of a few kinds, among them every kind of backing (array, rows,
// nested module storage, texts), all left to the library.
void leaveRecords(const Library &library)
{
    auto *const createStatus = TVX_FUNCTION(library, tevrix_create_device_status);
    auto *const createConfig = TVX_FUNCTION(library, tevrix_create_ovra96_multiple_measurement_config);
    auto *const createRows = TVX_FUNCTION(library, tevrix_create_ovra96_multiple_measurement_result);
    auto *const createModules = TVX_FUNCTION(library, tevrix_create_ovra96_modules);
    auto *const createInfo = TVX_FUNCTION(library, tevrix_create_device_information);
    auto *const enableLogging = TVX_FUNCTION(library, tevrix_enable_logging);
    ASSERT_TRUE(createStatus && createConfig && createRows && createModules && createInfo && enableLogging);

    tevrix_device_state *status = nullptr;
    tevrix_ovra96_multiple_measurement_config_t *config = nullptr;
    tevrix_ovra96_multiple_measurement_result_t *rows = nullptr;
    tevrix_ovra96_modules_t *modules = nullptr;
    tevrix_device_info_t *info = nullptr;
    EXPECT_EQ(createStatus(&status), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createConfig(&config, 8), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createRows(&rows), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createModules(&modules), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createInfo(&info), TEVRIX_ERROR_NONE);
    enableLogging(true);
}

TEST(Unload, FreesTheRecordsStillHeldAndLoadsAgainAfresh)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Library library;
        ASSERT_TRUE(library.loaded()) << dlerror();
        leaveRecords(library);
        library.unload();
        EXPECT_FALSE(stillLoaded()) << "the library stayed loaded, so nothing was unloaded";
    }
}

} // namespace
