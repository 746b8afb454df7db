// Libraries loaded at run time.
#pragma once

#include <memory>
#include <string>

namespace jme::os {

/// A loaded library. Nothing from it may be used once it is destroyed.
class library {
public:
    /// Null on failure, with the system's reason in `error`.
    static std::unique_ptr<library> open(const std::string& name, std::string& error);

    library(const library&) = delete;
    library& operator=(const library&) = delete;
    ~library();

    /// The exported function of that name, or null.
    template <class Function>
    Function* function(const char* name) const {
        return reinterpret_cast<Function*>(symbol(name));
    }

private:
    using any_function = void (*)();

    explicit library(void* handle) : handle_(handle) {}
    any_function symbol(const char* name) const;

    void* handle_;
};

}  // namespace jme::os
