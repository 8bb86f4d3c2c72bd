// Unloading the shared library releases the instance lock it holds.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using LoadDriverFn = int (*)();

// Owns one library handle for its lifetime. A failed load leaves the handle null, so check
// loaded() before calling LoadDriver(). Copying is deleted because two owners would release the
// same handle twice.
class SharedLibrary {
public:
    SharedLibrary() {
#if defined(_WIN32)
        handle_ = LoadLibraryA(TRQSCAN_LIBRARY_FILE);
#else
        // RTLD_NOW makes an unresolved symbol fail here instead of at the first call.
        handle_ = dlopen(TRQSCAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~SharedLibrary() {
        if (handle_) {
#if defined(_WIN32)
            FreeLibrary(static_cast<HMODULE>(handle_));
#else
            dlclose(handle_);
#endif
        }
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    bool loaded() const { return handle_ != nullptr; }
    LoadDriverFn LoadDriver() const {
#if defined(_WIN32)
        return reinterpret_cast<LoadDriverFn>(
            reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "LoadDriver")));
#else
        return reinterpret_cast<LoadDriverFn>(dlsym(handle_, "LoadDriver"));
#endif
    }

private:
    void* handle_ = nullptr;
};

TEST(LibraryUnloadTest, UnloadReleasesTheLock) {
    {
        SharedLibrary first;
        ASSERT_TRUE(first.loaded());
        ASSERT_NE(first.LoadDriver(), nullptr);
        // The first pair of parentheses looks up the export, the second calls it.
        ASSERT_EQ(first.LoadDriver()(), 1);
        EXPECT_EQ(first.LoadDriver()(), 0);
    }  // unloaded while holding the lock
    // This load has to follow the inner scope, whose destructor gives up the first handle; a
    // result of 1 then means the lock went with it.
    SharedLibrary second;
    ASSERT_TRUE(second.loaded());
    EXPECT_EQ(second.LoadDriver()(), 1);
}

}  // namespace
