#pragma once

#include <charconv>
#include <cstring>

namespace tarvelin {

// "/proc/self/fd/<fd>": the kernel's link to the file an open descriptor refers to. Reading it
// tells where that file is now; opening it opens that very file.
struct DescriptorLink {
    char path[32];
};

inline DescriptorLink descriptor_link(int fd) {
    DescriptorLink link{};
    static constexpr char PREFIX[] = "/proc/self/fd/";
    std::memcpy(link.path, PREFIX, sizeof PREFIX - 1);
    char* end =
        std::to_chars(link.path + sizeof PREFIX - 1, link.path + sizeof link.path - 1, fd).ptr;
    *end = '\0';
    return link;
}

}  // namespace tarvelin
