// Cameras through Video4Linux, with the system calls behind an interface so that they can be faked.
#pragma once

#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platforms/api/camera.h"

namespace jme::os {

/// Each call reports failure as its namesake does. Descriptors are real ones: they are polled and closed directly.
class v4l2_system {
public:
    virtual ~v4l2_system() = default;

    virtual std::vector<std::string> device_paths() = 0;
    virtual int open(const std::string& path) = 0;
    virtual int ioctl(int descriptor, unsigned long request, void* argument) = 0;
    virtual void* mmap(int descriptor, size_t size, uint32_t offset) = 0;
    virtual void munmap(void* address, size_t size) = 0;
};

/// The video nodes that a directory holds ("video0", "video1"...), in the order of their numbers.
std::vector<std::string> v4l2_node_paths(const std::filesystem::path& directory);

/// A running camera that delivers nothing for `silence_limit` is reported as failed.
std::shared_ptr<camera_driver> v4l2_driver(std::shared_ptr<v4l2_system> system,
                                           std::chrono::milliseconds silence_limit);

/// An open device node.
class v4l2_node {
public:
    v4l2_node(v4l2_system& system, const std::string& path) : system_(system), descriptor_(system.open(path)) {}
    v4l2_node(const v4l2_node&) = delete;
    v4l2_node& operator=(const v4l2_node&) = delete;
    ~v4l2_node() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    explicit operator bool() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }

    template <class Argument>
    bool control(unsigned long request, Argument& argument) const {
        while (system_.ioctl(descriptor_, request, &argument) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

private:
    v4l2_system& system_;
    const int descriptor_;
};

struct v4l2_mode {
    camera_pixels pixels;
    uint32_t fourcc;
    uint32_t width;
    uint32_t height;
    v4l2_fract interval;  ///< 0 / 0 when the device does not say

    camera_mode portable() const;
};

/// Every uncompressed format of the device, at each of its sizes and rates.
std::vector<v4l2_mode> v4l2_list_modes(const v4l2_node& node);

}  // namespace jme::os
