#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbo {

// A growable block of raw bytes that a request can append its body to.
class ByteBuffer {
public:
    const unsigned char* Data() const { return bytes_.data(); }
    uint64_t Size() const { return bytes_.size(); }
    void Append(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void Clear() { bytes_.clear(); }
    std::string_view View() const {
        return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace nimbo
