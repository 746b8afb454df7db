// A name that only one process at a time can hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace jme::os {

/// The claim on a name among the processes of this user. It ends with the object or with the process.
class named_mutex {
public:
    /// Null when someone holds the name already, in this process or another. The name has no path separators.
    static std::unique_ptr<named_mutex> claim(const std::string& name);

    named_mutex(const named_mutex&) = delete;
    named_mutex& operator=(const named_mutex&) = delete;
    ~named_mutex();

private:
    explicit named_mutex(intptr_t handle) : handle_(handle) {}

    intptr_t handle_;
};

}  // namespace jme::os
