#pragma once

#include <string>
#include <type_traits>

namespace jiyu::posix {

// A shared library loaded by its soname when first needed instead of linked,
// so that it and what it pulls in are not loaded and relocated before the
// window's first frame. Symbols are bound at once (RTLD_NOW) and kept to the
// library's own users (RTLD_LOCAL).
//
// Never unloaded, not even when this object goes: threads the library
// started, or workers still inside it, may run while the process ends.
class SharedLibrary final {
public:
    explicit SharedLibrary(const char *soname);

    bool loaded() const { return handle_ != nullptr; }

    // Points fn at the function of that name in this library; false (and fn
    // null) when the library is not loaded or has no such function.
    template <typename Function>
    bool resolve(Function &fn, const char *name) const
    {
        static_assert(std::is_pointer_v<Function> && std::is_function_v<std::remove_pointer_t<Function>>);
        fn = reinterpret_cast<Function>(symbol(name));
        return fn != nullptr;
    }

    // What the dynamic loader said about the last load or lookup that failed
    // on this thread, once; empty when it has nothing to say.
    static std::string lastError();

private:
    void *symbol(const char *name) const;

    void *handle_ = nullptr;
};

} // namespace jiyu::posix
