#include "foundation/SettingsStore.h"

#include <cstring>
#include <vector>

#include "foundation/SecretStore.h"
#include "foundation/TextProtection.h"

namespace nimbo {

namespace {

// Lays out each UTF-16 unit low byte first and includes the terminator, so "A" becomes 41 00 00
// 00. A null text gives the two terminator bytes alone, the same as an empty one.
std::vector<uint8_t> StringData(const char16_t* text) {
    std::vector<uint8_t> data;
    int length = text ? TextLength(text) : 0;
    data.reserve(static_cast<size_t>(length) * 2 + 2);
    for (int i = 0; i <= length; ++i) {
        char16_t c = i < length ? text[i] : u'\0';
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    return data;
}

}  // namespace

// --- RegistryKey ---------------------------------------------------------------------------

int RegistryKey::OpenForRead(RegistryHive& root, const char16_t* path) {
    // Closing first means that a failed open leaves the key closed instead of still pointing at
    // its former path. Create follows the same order.
    Close();
    if (!root.KeyExists(path))
        return 0;
    root_ = &root;
    path_.Assign(path ? path : u"");
    return 1;
}

int RegistryKey::Create(RegistryHive& root, const char16_t* path) {
    Close();
    if (!root.CreateKey(path))
        return 0;
    root_ = &root;
    path_.Assign(path ? path : u"");
    return 1;
}

void RegistryKey::Close() {
    root_ = nullptr;
    path_.Assign(u"");
}

int RegistryKey::SetString(const char16_t* name, const char16_t* text) {
    if (!root_)
        return 0;
    std::vector<uint8_t> data = StringData(text);
    return root_->WriteValue(path_.Text(), name, kRegSz, data.data(), data.size(), false);
}

int RegistryKey::SetDword(const char16_t* name, uint32_t value) {
    if (!root_)
        return 0;
    uint8_t data[4];
    std::memcpy(data, &value, sizeof data);
    return root_->WriteValue(path_.Text(), name, kRegDword, data, sizeof data, false);
}

int RegistryKey::EnumerateValues(RegistryHive& root, const char16_t* path, uint32_t dataBufferSize,
                                 EnumerateValuesCallback callback, void* context) {
    std::vector<RegistryValue> values;
    if (!callback || !root.ListValues(path, &values))
        return 0;
    // The walk goes over a snapshot, so a callback that changes the key neither repeats nor
    // misses a value.
    std::vector<uint8_t> buffer(dataBufferSize > 0 ? dataBufferSize : 1);
    int result = 1;
    for (const RegistryValue& value : values) {
        // A skipped value leaves result alone, so a key where nothing fits still returns 1.
        if (value.name.size() >= kValueNameBuffer || value.data.size() > dataBufferSize)
            continue;
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!value.data.empty())
            std::memcpy(buffer.data(), value.data.data(), value.data.size());
        // One buffer serves the whole walk: the callback has to copy what it wants to keep, and
        // bytes beyond the size it is given may belong to an earlier value.
        result = callback(value.name.c_str(), value.type, static_cast<uint32_t>(value.data.size()),
                          buffer.data(), context);
        if (result == 0)
            break;
    }
    return result;
}

int RegistryKey::DeleteKeyTree(RegistryHive& root, const char16_t* path) {
    return root.DeleteKeyTree(path);
}

// --- SettingsStore -------------------------------------------------------------------------

SettingsStore::SettingsStore() = default;

void SettingsStore::Open(RegistryHive& root, const char16_t* keyPath) {
    root_ = &root;
    keyPath_.Assign(keyPath ? keyPath : u"");
}

void SettingsStore::Close() {
    root_ = nullptr;
    keyPath_.Assign(u"");
}

// Without a subkey the result points into keyPath_, otherwise into the caller's storage, so
// storage has to live as long as the path is used. Key path "A" with subkey "B" gives "A\B".
const char16_t* SettingsStore::FullPath(const char16_t* subkey, WideString& storage) const {
    if (!subkey)
        return keyPath_.Text();
    storage.Assign(keyPath_);
    storage.AppendChar(u'\\');
    storage.Append(subkey);
    return storage.Text();
}

uint64_t SettingsStore::ReadNumber(const char16_t* name, uint64_t defaultValue, const char16_t* subkey) {
    if (!root_)
        return defaultValue;
    WideString storage;
    std::vector<uint8_t> data;
    // A value with no bytes passes this test and reads as 0, not as the default.
    if (!root_->ReadValue(FullPath(subkey, storage), name, nullptr, &data) || data.size() > 8)
        return defaultValue;
    // Whatever the type, the bytes land in a cleared 8-byte buffer.
    uint8_t buffer[8] = {};
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    uint64_t value = 0;
    // The lowest byte comes first in the data, so the loop starts at the top: 2C 01 00 00 reads as
    // 0x012C, which is 300. Bytes the value did not supply are zero and add nothing.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | buffer[i];
    return value;
}

int SettingsStore::WriteNumber(const char16_t* name, uint64_t value, const char16_t* subkey) {
    if (!root_)
        return 0;
    WideString storage;
    const char16_t* path = FullPath(subkey, storage);
    uint8_t data[8];
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    if (root_->WriteValue(path, name, kRegQword, data, 8, true))
        return 1;
    // With the low byte first, the first four bytes are the low 32 bits, so no second conversion
    // is needed. A value of 0x100000005 would be kept as 5 here.
    return root_->WriteValue(path, name, kRegDword, data, 4, true);
}

int SettingsStore::ReadString(const char16_t* name, WideString& out, const char16_t* defaultText,
                              const char16_t* subkey) {
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
    WideString storage;
    if (!root_ || !root_->ReadValue(FullPath(subkey, storage), name, &type, &data)) {
        out.Assign(defaultText ? defaultText : u"");
        return 0;
    }
    // The last whole unit stands for the terminator, whether or not it is one; an odd
    // trailing byte is no unit at all.
    size_t units = data.size() / 2;
    // The six bytes 61 00 62 00 00 00 are three units and read as "ab"; 61 00 62 00 without a
    // terminator reads as "a". Data of 0 or 1 bytes gives an empty text and still counts as read.
    size_t length = units > 0 ? units - 1 : 0;
    std::u16string text(length, u'\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The strings "a" and "b" are stored as a, NUL, b, NUL, NUL. Once the last unit is dropped,
    // they read as a, U+0001, b, U+0001, so a separator also follows the last string.
    if (type == kRegMultiSz) {
        for (char16_t& c : text) {
            if (c == u'\0')
                c = u'\x0001';
        }
    } else {
        // Every other type ends at its first NUL, as a C string would, and the type itself is not
        // checked.
        size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos)
            text.resize(nul);
    }
    out.Assign(text.c_str(), static_cast<int>(text.size()));
    return 1;
}

int SettingsStore::WriteString(const char16_t* name, const char16_t* text, const char16_t* subkey) {
    if (!root_)
        return 0;
    WideString storage;
    std::vector<uint8_t> data = StringData(text);
    return root_->WriteValue(FullPath(subkey, storage), name, kRegSz, data.data(), data.size(), true);
}

// Since the result is 1 in either case, a caller that must tell a stored text from the default has
// to choose a default that cannot occur as a value.
int SettingsStore::ReadProtected(const char16_t* name, WideString& out, const char16_t* defaultText,
                                 const char16_t* subkey) {
    WideString stored;
    WideString plain;
    if (ReadString(name, stored, nullptr, subkey) && UnprotectText(stored.Text(), plain))
        out.Assign(plain);
    else
        out.Assign(defaultText ? defaultText : u"");
    return 1;
}

// A null text is protected as an empty one. Encoding is finished before WriteString is called, so
// a failure there never touches the hive.
int SettingsStore::WriteProtected(const char16_t* name, const char16_t* text, const char16_t* subkey) {
    WideString encoded;
    if (!root_ || !ProtectText(text ? text : u"", encoded))
        return 0;
    return WriteString(name, encoded.Text(), subkey);
}

int SettingsStore::DeleteValue(const char16_t* name, const char16_t* subkey) {
    if (!root_)
        return 0;
    WideString storage;
    return root_->DeleteValue(FullPath(subkey, storage), name);
}

SecretStore& SettingsStore::SharedSecretStore() {
    // Never destroyed: the bus connection may still be in use while other statics go away.
    static SecretStore* store = new SecretStore();
    return *store;
}

// The separate flag is needed because nullptr is itself a choice; the pointer alone could not tell
// "no service" from "not chosen yet". The store is not owned and has to outlive its use here.
void SettingsStore::SetSecretStore(SecretStore* store) {
    secrets_ = store;
    secretsChosen_ = true;
}

int SettingsStore::ReadSecret(const char16_t* name, WideString& out, const char16_t* defaultText) {
    // A protected copy exists only while the service has not taken the newest value.
    WideString stored;
    WideString plain;
    if (ReadString(name, stored, nullptr) && UnprotectText(stored.Text(), plain)) {
        out.Assign(plain);
        return 1;
    }
    SecretStore* store = secretsChosen_ ? secrets_ : &SharedSecretStore();
    if (store && store->Available()) {
        WideString secret;
        if (store->Lookup(name, secret)) {
            out.Assign(secret);
            return 1;
        }
    }
    out.Assign(defaultText ? defaultText : u"");
    return 0;
}

int SettingsStore::WriteSecret(const char16_t* name, const char16_t* text) {
    if (!root_)
        return 0;
    SecretStore* store = secretsChosen_ ? secrets_ : &SharedSecretStore();
    if (store && store->Available()) {
        // An empty secret is no secret: removing it keeps a keyring untouched for those who
        // never set one.
        int taken = (text && *text) ? store->Store(name, text) : store->Remove(name);
        if (taken)
            return DeleteValue(name) || !root_->KeyExists(keyPath_.Text()) ? 1 : 0;
    }
    return WriteProtected(name, text);
}

void SettingsStore::CancelSecretCalls() {
    SecretStore* store = secretsChosen_ ? secrets_ : &SharedSecretStore();
    if (store)
        store->CancelCalls();
}

}  // namespace nimbo
