#include "front_end/base/shared_library.hpp"

#include <dlfcn.h>

namespace morvex {
namespace {

std::string loader_message() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), soname(std::move(other.soname)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle != nullptr) dlclose(handle);
        handle = std::exchange(other.handle, nullptr);
        soname = std::move(other.soname);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle != nullptr) dlclose(handle);
}

Result<SharedLibrary> open_shared_library(const char* soname) {
    // Its own symbols stay out of the global scope, so that no later library binds to them.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return error_message("cannot load " + std::string(soname) + ": " + loader_message());
    }
    return SharedLibrary(handle, soname);
}

Result<void*> find_symbol(const SharedLibrary& library, const char* name) {
    dlerror();  // a symbol's address may be null; only the loader's message tells a failure
    void* address = dlsym(library.handle, name);
    if (address == nullptr) {
        if (const char* text = dlerror()) {
            return error_message("cannot find " + std::string(name) + " in " + library.soname +
                                 ": " + text);
        }
    }
    return address;
}

}  // namespace morvex
