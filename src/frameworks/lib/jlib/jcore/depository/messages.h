// The log tag and the message form that the depository's source files share. Not for headers.
#pragma once

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"

JME_LOG_TAG("lib.jlib.jcore.depository");

/// Names the operation and the store's `directory`, then the reason.
#define DPS_ERR(operation, directory, reason, ...) \
    JME_ERR("%s(path[%s]) " reason ".", operation, (directory).path().c_str() __VA_OPT__(, ) __VA_ARGS__)
#define DPS_WARN(operation, directory, reason, ...) \
    JME_WARN("%s(path[%s]) " reason ".", operation, (directory).path().c_str() __VA_OPT__(, ) __VA_ARGS__)

/// An error that carries the file and line of `place`, a `std::source_location`.
#define DPS_ERR_AT(place, ...)                                                                             \
    JME_LOG_LIMITED(this_log_module.module_log_level() > 0,                                                \
                    ::jme::log_line_repeated(this_log_module, jme_occurrence_, "err", (place).file_name(), \
                                             static_cast<int>((place).line()), __VA_ARGS__))
