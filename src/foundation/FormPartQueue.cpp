/*
 * Holds the parts of an upload body in sending order, text as owned bytes and files as mappings,
 * so that a sender can copy from any offset without reading a file itself. A part joins the queue
 * once it is complete, so a failed AddFile adds nothing.
 */
#include "foundation/FormPartQueue.h"

namespace nimbo {

void FormPartQueue::AddText(std::string bytes) {
    Part part;
    part.text = std::move(bytes);
    part.length = part.text.size();
    parts_.push_back(std::move(part));
}

bool FormPartQueue::AddFile(const char16_t* path) {
    auto file = std::make_unique<FileHandle>();
    if (!file->Open(path, kOpenRead))
        return false;
    int64_t size = file->Size();
    if (size < 0)
        return false;
    Part part;
    // An empty file is queued unmapped, with null data and length 0.
    if (size > 0) {
        void* view = file->MapView(0, 0);
        if (!view)
            return false;
        part.data = static_cast<const unsigned char*>(view);
        part.length = static_cast<size_t>(size);
    }
    part.file = std::move(file);
    parts_.push_back(std::move(part));
    return true;
}

void FormPartQueue::Clear() {
    parts_.clear();
    headers_.clear();
}

uint64_t FormPartQueue::TotalLength() const {
    uint64_t total = 0;
    for (const auto& part : parts_)
        total += part.length;
    return total;
}

}  // namespace nimbo
