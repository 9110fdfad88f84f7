// A chained hash table that never resizes. The order of its keys reaches stored files, so the hash must not change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantile {

// The kinds of key. A table keeps its own copy of each key.
struct StringKey {
    using View = std::string_view;
    using Stored = std::string;
    static uint32_t Hash(View key);
    static bool Equal(View a, View b) { return a == b; }
};

// Ignores the case of ASCII letters, and keeps the spelling that was inserted first.
struct CaselessStringKey {
    using View = std::string_view;
    using Stored = std::string;
    static uint32_t Hash(View key);
    static bool Equal(View a, View b);
};

struct IntegerKey {
    using View = uint64_t;
    using Stored = uint64_t;
    static constexpr uint32_t kMultiplier = 48271;
    static uint32_t Hash(View key) { return static_cast<uint32_t>(key) * kMultiplier; }
    static bool Equal(View a, View b) { return a == b; }
};

// Maps a hash to one of a power-of-two number of buckets.
class HashFolder {
public:
    // Stops the process when `numBuckets` is no power of two.
    explicit HashFolder(uint32_t numBuckets);
    uint32_t BucketOf(uint32_t hash) const;

private:
    int numBits_;
};

// For example `HashTable<CaselessStringKey, Sidecar> table(32)`. A value stays at its address until it is deleted.
// Any number of threads may look up and insert at once, without a lock; replacing and deleting need the table to
// themselves. (Values that threads are to replace concurrently are made std::atomic.)
template <typename Key, typename Value>
class HashTable {
public:
    using KeyView = typename Key::View;

    explicit HashTable(uint32_t numBuckets) : folder_(numBuckets), buckets_(numBuckets) {}
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    ~HashTable() { Clear(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Null when the key is absent.
    Value* Lookup(KeyView key) { return Find(buckets_[IndexOf(key)], key); }
    const Value* Lookup(KeyView key) const { return Find(buckets_[IndexOf(key)], key); }
    bool Contains(KeyView key) const { return Lookup(key) != nullptr; }

    // False, with the table unchanged, when the key is present.
    template <typename V = Value>
    bool Insert(KeyView key, V&& value) {
        return FindOrInsert(key, std::forward<V>(value)).second;
    }

    template <typename V = Value>
    Value& LookupOrInsert(KeyView key, V&& value) {
        return *FindOrInsert(key, std::forward<V>(value)).first;
    }

    // True when a value was replaced.
    bool ReplaceOrInsert(KeyView key, Value value) {
        if (Value* present = Lookup(key)) {
            *present = std::move(value);
            return true;
        }
        Insert(key, std::move(value));
        return false;
    }

    bool ReplaceIfEqual(KeyView key, const Value& expected, Value value) {
        Value* present = Lookup(key);
        if (present == nullptr || *present != expected) {
            return false;
        }
        *present = std::move(value);
        return true;
    }

    // False when the key is absent.
    bool Delete(KeyView key) { return Unlink(key) != nullptr; }

    bool LookupAndDelete(KeyView key, Value* value) {
        const std::unique_ptr<Entry> entry = Unlink(key);
        if (entry != nullptr) {
            *value = std::move(entry->value);
        }
        return entry != nullptr;
    }

    void Clear() {
        size_ = 0;
        for (Link& bucket : buckets_) {
            for (Entry* entry = bucket.exchange(nullptr); entry != nullptr;) {
                delete std::exchange(entry, entry->next.load());
            }
        }
    }

    // In the table's order: bucket by bucket, and within one the latest insertion first.
    std::vector<typename Key::Stored> KeyArray() const {
        std::vector<typename Key::Stored> keys;
        ForEachEntry([&](const Entry& entry) { keys.push_back(entry.key); });
        return keys;
    }

    std::vector<Value*> ToArray() {
        std::vector<Value*> values;
        ForEachEntry([&](Entry& entry) { values.push_back(&entry.value); });
        return values;
    }

    std::vector<const Value*> ToArray() const {
        std::vector<const Value*> values;
        ForEachEntry([&](const Entry& entry) { values.push_back(&entry.value); });
        return values;
    }

private:
    struct Entry;
    using Link = std::atomic<Entry*>;

    struct Entry {
        Link next;
        typename Key::Stored key;
        Value value;
    };

    size_t IndexOf(KeyView key) const { return folder_.BucketOf(Key::Hash(key)); }

    static Value* Find(Entry* entry, KeyView key) {
        while (entry != nullptr && !Key::Equal(entry->key, key)) {
            entry = entry->next;
        }
        return entry != nullptr ? &entry->value : nullptr;
    }

    // Returns the key's value and whether this call put it there.
    template <typename V>
    std::pair<Value*, bool> FindOrInsert(KeyView key, V&& value) {
        Link& bucket = buckets_[IndexOf(key)];
        Entry* head = bucket;
        if (Value* present = Find(head, key)) {
            return {present, false};
        }
        std::unique_ptr<Entry> entry(new Entry{head, typename Key::Stored(key), Value(std::forward<V>(value))});
        while (!bucket.compare_exchange_strong(head, entry.get())) {
            // Another thread got into this bucket first, perhaps with the same key.
            if (Value* present = Find(head, entry->key)) {
                return {present, false};
            }
            entry->next = head;
        }
        ++size_;
        return {&entry.release()->value, true};
    }

    std::unique_ptr<Entry> Unlink(KeyView key) {
        for (Link* link = &buckets_[IndexOf(key)]; Entry* entry = *link; link = &entry->next) {
            if (Key::Equal(entry->key, key)) {
                *link = entry->next.load();
                --size_;
                return std::unique_ptr<Entry>(entry);
            }
        }
        return nullptr;
    }

    template <typename Visit>
    void ForEachEntry(Visit visit) const {
        for (const Link& bucket : buckets_) {
            for (Entry* entry = bucket; entry != nullptr; entry = entry->next) {
                visit(*entry);
            }
        }
    }

    HashFolder folder_;
    std::vector<Link> buckets_;
    std::atomic<size_t> size_ = 0;
};

}  // namespace morvantile
