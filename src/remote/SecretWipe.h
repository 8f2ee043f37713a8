/*
 * Zeroes credential text before its storage is released. It uses explicit_bzero because a compiler
 * may drop a plain memset on memory that is not read again.
 */
#pragma once

#include <strings.h>

#include <cstddef>
#include <string>

#include "foundation/WideString.h"

namespace nimbo {

// Credentials must not linger in freed memory.
inline void Wipe(void* data, size_t size) {
    if (data && size)
        explicit_bzero(data, size);
}

inline void Wipe(std::string& text) {
    Wipe(text.data(), text.size());
    text.clear();
}

inline void Wipe(WideString& text) {
    Wipe(text.Buffer(), static_cast<size_t>(text.Capacity()) * sizeof(char16_t));
    text = WideString();
}

}  // namespace nimbo
