#pragma once

#include <cstdint>

#include "foundation/RegistryHive.h"
#include "foundation/WideString.h"

namespace nimbo {

class SecretStore;

// Called by RegistryKey::EnumerateValues for each value that fits; returning 0 stops the walk.
using EnumerateValuesCallback = int (*)(const char16_t* name, uint32_t type, uint32_t dataSize,
                                        const uint8_t* data, void* context);

// Key-level operations on a hive. A key is named by its path; an open key is a hive and a
// path that existed when it was opened (writes to a key deleted since then fail).
class RegistryKey {
public:
    // Names of 780 units or more are skipped by EnumerateValues, as a buffer of that many
    // characters (terminator included) could not hold them.
    static constexpr uint32_t kValueNameBuffer = 780;

    RegistryKey() = default;
    ~RegistryKey() { Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // 1 when the key exists; the key is then open.
    int OpenForRead(RegistryHive& root, const char16_t* path);
    // Creates the key (and the keys above it) when missing; 1 with the key open.
    int Create(RegistryHive& root, const char16_t* path);
    void Close();
    bool IsOpen() const { return root_ != nullptr; }

    // REG_SZ of the text and its terminating NUL; REG_DWORD. 0 when the key is not open.
    int SetString(const char16_t* name, const char16_t* text);
    int SetDword(const char16_t* name, uint32_t value);

    // Walks the key's values in order with a name buffer of kValueNameBuffer units and a data
    // buffer of dataBufferSize bytes; a value whose name or data does not fit is skipped.
    // Returns the last callback result (1 when the key has no values), 0 when the key cannot be
    // opened.
    static int EnumerateValues(RegistryHive& root, const char16_t* path, uint32_t dataBufferSize,
                               EnumerateValuesCallback callback, void* context);
    // 1 when the key and everything below it is gone; a missing key gives 0 and changes nothing.
    static int DeleteKeyTree(RegistryHive& root, const char16_t* path);

private:
    RegistryHive* root_ = nullptr;
    WideString path_;
};

// Typed values under one key of a hive. No key stays open between calls; an optional subkey
// per call is appended to the key path with a backslash.
class SettingsStore {
public:
    SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Remembers root and path; nothing is read yet.
    void Open(RegistryHive& root, const char16_t* keyPath);

    // Read into 8 bytes cleared to 0: a REG_DWORD gives its value, a REG_QWORD all 64 bits. A
    // missing value, one longer than 8 bytes, or an unopened store gives the default.
    uint64_t ReadNumber(const char16_t* name, uint64_t defaultValue, const char16_t* subkey = nullptr);
    // REG_QWORD; when that write fails, REG_DWORD of the low 32 bits. 1 on success.
    int WriteNumber(const char16_t* name, uint64_t value, const char16_t* subkey = nullptr);
    // 1 when the value was read. The last unit of the data is taken as the terminator; a
    // REG_MULTI_SZ reads as one text with each inner NUL replaced by U+0001. On failure out gets
    // the default text (empty for nullptr).
    int ReadString(const char16_t* name, WideString& out, const char16_t* defaultText,
                   const char16_t* subkey = nullptr);
    // REG_SZ with the terminating NUL. 1 on success.
    int WriteString(const char16_t* name, const char16_t* text, const char16_t* subkey = nullptr);
    // Strings kept as ProtectText of the text (build passphrase). Reading always returns 1: out
    // gets the text, or the default when the value is missing or does not decode.
    int ReadProtected(const char16_t* name, WideString& out, const char16_t* defaultText,
                      const char16_t* subkey = nullptr);
    // 1 when the protected text was written; on failure the previous value stays.
    int WriteProtected(const char16_t* name, const char16_t* text, const char16_t* subkey = nullptr);

    // Secrets (account names, passwords, tokens) live in the Secret Service when it takes
    // them; the protected value of the same name under the key holds a secret the service
    // did not take (none answers, or it has no open keyring to keep it in), until it does.
    // Reading takes the protected value when there is one (it is the newest), else asks the
    // service. 1 when the secret was found; 0 with the default when neither had it (or a
    // locked keyring was not opened). Any thread.
    int ReadSecret(const char16_t* name, WideString& out, const char16_t* defaultText);
    // Offers the secret to the service (an empty text removes it there) and deletes any
    // protected copy once the service took it, so a secret never lingers in the file; where
    // the service is missing or does not take it, WriteProtected. Never waits for the user.
    // 1 when the secret is kept in one of the two places.
    int WriteSecret(const char16_t* name, const char16_t* text);
    // Ends the Secret Service call in progress at once (any thread).
    void CancelSecretCalls();
    // The store secrets go to; by default the process's shared store. nullptr: protected
    // values only.
    void SetSecretStore(SecretStore* store);
    // The process's shared Secret Service connection, made at the first call.
    static SecretStore& SharedSecretStore();

    // 1 when the value is gone afterwards (also when there was none); 0 when the key is
    // missing or the store is not open.
    int DeleteValue(const char16_t* name, const char16_t* subkey = nullptr);

    RegistryHive* Root() const { return root_; }
    const WideString& KeyPath() const { return keyPath_; }
    // Forgets root and path.
    void Close();

private:
    const char16_t* FullPath(const char16_t* subkey, WideString& storage) const;

    RegistryHive* root_ = nullptr;
    WideString keyPath_;
    SecretStore* secrets_ = nullptr;
    bool secretsChosen_ = false;  // SetSecretStore was called
};

}  // namespace nimbo
