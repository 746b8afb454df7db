#include "platforms/api/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platforms/api/system.h"

namespace jme::os {

// The file stays behind: removing it would let two processes lock two different files of the same name.
std::unique_ptr<named_mutex> named_mutex::claim(const std::string& name) {
    const std::string path =
        environment("TMPDIR").value_or("/tmp") + '/' + name + '-' + std::to_string(geteuid()) + ".lock";
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return nullptr;

    std::unique_ptr<named_mutex> mutex(new named_mutex(descriptor));
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) return nullptr;
    return mutex;
}

named_mutex::~named_mutex() {
    close(static_cast<int>(handle_));
}

}  // namespace jme::os
