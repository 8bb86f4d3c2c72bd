// A global built before first use and never destroyed. The library's unload
// hook (an ELF destructor, DllMain) runs after the C++ runtime has destroyed
// the library's statics, and still ends a scan with these. The object lives
// in the library's own storage, so an unloaded library leaves nothing behind
// on the heap once the hook has released what the object owns.
#pragma once

#include <new>
#include <type_traits>

template <typename T>
class Immortal {
public:
    Immortal() : object_(::new (static_cast<void*>(storage_)) T) {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    T& get() { return *object_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_;
};

// The global's storage and a reference to its object; the reference is what
// the rest of the library names.
#define TRQSCAN_IMMORTAL(Type, name)             \
    static Immortal<Type> name##Storage_;        \
    Type& name = name##Storage_.get()
