#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileHandle.h"

namespace nimbo {

// The parts of a multipart body, sent one after another.
class FormPartQueue {
public:
    FormPartQueue() = default;
    FormPartQueue(const FormPartQueue&) = delete;
    FormPartQueue& operator=(const FormPartQueue&) = delete;

    void AddText(std::string bytes);
    // Maps the file read-only; false when it cannot be opened or mapped.
    [[nodiscard]] bool AddFile(const char16_t* path);
    void Clear();

    size_t Count() const { return parts_.size(); }
    uint64_t TotalLength() const;
    // Bytes of part i: pointer and length.
    const unsigned char* PartData(size_t i) const {
        const Part& part = parts_[i];
        return part.file ? part.data : reinterpret_cast<const unsigned char*>(part.text.data());
    }
    size_t PartLength(size_t i) const { return parts_[i].length; }
    // The request headers travel with the first part.
    const std::string& Headers() const { return headers_; }
    void SetHeaders(std::string headers) { headers_ = std::move(headers); }

private:
    struct Part {
        std::string text;
        std::unique_ptr<FileHandle> file;     // keeps the mapping alive
        const unsigned char* data = nullptr;  // the mapping of a file part
        size_t length = 0;
    };
    std::vector<Part> parts_;
    std::string headers_;
};

}  // namespace nimbo
