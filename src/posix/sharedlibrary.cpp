/*
 * Loads a library with dlopen and looks symbols up with dlsym; after a failed load handle_ stays
 * null and each lookup yields null.
 */
#include "sharedlibrary.h"

#include <dlfcn.h>

namespace jiyu::posix {

SharedLibrary::SharedLibrary(const char *soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

void *SharedLibrary::symbol(const char *name) const
{
    return handle_ ? ::dlsym(handle_, name) : nullptr;
}

std::string SharedLibrary::lastError()
{
    const char *error = ::dlerror();
    return error ? std::string(error) : std::string();
}

} // namespace jiyu::posix
