#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nimbo {

// Value types, with the numbers the stored data has always used.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

// One typed value: its name and its data exactly as written (strings as UTF-16LE units,
// terminators included, numbers little-endian).
struct RegistryValue {
    std::u16string name;
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

// One XML file of keys and typed values, shared by every process of the user.
//
// Key paths are relative to the hive's root and separated by '\' (empty components are
// skipped, so "" is the root itself); key and value names compare ignoring the case of ASCII
// letters. Values keep the order in which they were first written; rewriting a value keeps its
// place. Subkeys keep the order of their creation.
//
// Every operation takes an flock on "<file>.lock" beside the file and reloads the file when it
// changed since this object last saw it, so writes of other processes are never lost; every
// write replaces the file atomically (mode 0600, flushed to disk) before it returns. A file that
// does not parse is moved aside as "<file>.broken" and the hive starts empty. All operations
// return 1 or 0 and never throw; one object may be used from several threads.
class RegistryHive {
public:
    explicit RegistryHive(std::string filePath);
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    // The user's hive: $XDG_CONFIG_HOME/Quillfen/Nimbo/registry.xml ($HOME/.config when the
    // variable is unset or not absolute), fixed at the first call.
    static RegistryHive& CurrentUser();
    static std::string CurrentUserPath();

    const std::string& FilePath() const { return filePath_; }

    // 1 when the key exists.
    int KeyExists(const char16_t* path);
    // Creates the key and every missing key above it; 1 when it exists afterwards.
    int CreateKey(const char16_t* path);
    // 1 when the value exists; type and data (either may be null) receive it.
    int ReadValue(const char16_t* path, const char16_t* name, uint32_t* type, std::vector<uint8_t>* data);
    // Sets the value's type and data. With createKey the key (and its parents) is created
    // first; without it a missing key fails.
    int WriteValue(const char16_t* path, const char16_t* name, uint32_t type, const void* data, size_t size,
                   bool createKey);
    // 1 when the value is gone afterwards (also when there was none); 0 when the key is missing.
    int DeleteValue(const char16_t* path, const char16_t* name);
    // A snapshot of the key's values in their order, or of its subkeys' names; 0 when missing.
    int ListValues(const char16_t* path, std::vector<RegistryValue>* out);
    int ListSubkeys(const char16_t* path, std::vector<std::u16string>* out);
    // Removes the key with everything below it in one write; 1 when it was there and is gone,
    // 0 (nothing changed) when it is missing. The root itself cannot be deleted.
    int DeleteKeyTree(const char16_t* path);

    // Test seam: writes of values of this type fail as a refusing system would (kRegNone: none).
    void RejectWritesOfType(uint32_t type);

    struct Key;

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        uint64_t generation = 0;  // the writers' counter kept in the lock file
        bool operator==(const Stamp& other) const;
        // The file as it is now, with the writers' counter of the session.
        static Stamp Of(const std::string& path, uint64_t generation);
    };
    class Session;

    // Reloads the cache when the file changed; the caller holds mutex_ and the file lock.
    void Refresh(Session& session);
    void Load();
    int Save(Session& session);
    // Runs body(key, session) on the key at path, with the cache fresh, under mutex_ and a
    // session that may not hold the file lock; 0 when there is no such key.
    template <typename Body>
    int WithKey(const char16_t* path, Body body);

    std::string filePath_;
    std::string lockPath_;
    std::mutex mutex_;
    std::unique_ptr<Key> root_;
    Stamp stamp_;
    bool cached_ = false;
    uint32_t rejectedType_ = kRegNone;
};

}  // namespace nimbo
