/*
 * Keeps in memory which units each serial number went into, and finds the latest other unit that
 * had it. RememberSerial picks the serial a row stands for; RememberUnit appends an entry to one
 * growing byte vector and points the serial's hash slot at it. Each entry holds the position of
 * the serial's previous one, so a lookup finds the slot, then walks the chain from newest to
 * oldest. Written entries stay as they are; only the slots change.
 */
#include "record/SerialIndex.h"

#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

#include <algorithm>
#include <functional>

namespace {

// Offset + 1 has to fit in these bits, so Entries must stay under 2^40 bytes; the hash tag takes
// the other 24.
constexpr int OffsetBits = 40;
constexpr std::uint64_t OffsetMask = (std::uint64_t{1} << OffsetBits) - 1;

// An entry: its verified flag, the offset + 1 of the serial's previous entry (0: none), the
// sizes of its four texts, all as base-128 numbers, then the texts.
struct Entry {
    bool Verified = false;
    std::uint64_t Previous = 0;
    // Views into the index's Entries, good only until the next entry is added, which may move the
    // bytes.
    std::string_view Serial, Guid, Name, Time;
};

char* PutNumber(char* at, std::uint64_t value) {
    // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02,
    // and TakeNumber gives back 44 + (2 << 7).
    for (; value >= 0x80; value >>= 7) *at++ = static_cast<char>(value | 0x80);
    *at++ = static_cast<char>(value);
    return at;
}

std::uint64_t TakeNumber(const char*& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(*at++);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) return value;
    }
}

std::string_view TakeText(const char*& at, std::size_t size) {
    std::string_view text(at, size);
    at += size;
    return text;
}

Entry EntryAt(const SerialIndex& index, std::uint64_t offset) {
    const char* at = index.Entries.data() + offset;
    Entry entry;
    entry.Verified = *at++ != 0;
    entry.Previous = TakeNumber(at);
    std::size_t sizes[4];
    for (auto& size : sizes) size = static_cast<std::size_t>(TakeNumber(at));
    entry.Serial = TakeText(at, sizes[0]);
    entry.Guid = TakeText(at, sizes[1]);
    entry.Name = TakeText(at, sizes[2]);
    entry.Time = TakeText(at, sizes[3]);
    return entry;
}

std::uint64_t HashOf(std::string_view serial) { return std::hash<std::string_view>{}(serial); }
std::uint64_t TagOf(std::uint64_t hash) { return hash >> OffsetBits << OffsetBits; }

// The slot holding the serial, or the empty one where it would go.
std::size_t SlotOf(const SerialIndex& index, std::string_view serial, std::uint64_t hash) {
    // The table must have slots by now: RememberUnit makes them first, and LatestUnitElsewhere
    // returns early when there are no serials. The mask needs a size that is a power of two, and
    // the walk ends because at least a quarter of the slots is free.
    const std::size_t mask = index.Slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        std::uint64_t slot = index.Slots[at];
        if (slot == 0) return at;
        if ((slot & ~OffsetMask) == TagOf(hash) && EntryAt(index, (slot & OffsetMask) - 1).Serial == serial) return at;
    }
}

// A table of `size` slots (a power of two) with every serial in it.
void Rehash(SerialIndex& index, std::size_t size) {
    std::vector<std::uint64_t> old(size, 0);
    old.swap(index.Slots);
    const std::size_t mask = size - 1;
    for (std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t at = HashOf(EntryAt(index, (slot & OffsetMask) - 1).Serial) & mask;
        while (index.Slots[at] != 0) at = (at + 1) & mask;
        // The value moves unchanged, as neither offset nor tag depends on the table's size. The
        // serials are distinct, so none are compared here.
        index.Slots[at] = slot;
    }
}

// Slots for `serials` at most three quarters full.
std::size_t SlotsFor(std::size_t serials) {
    // 12 serials fit in 16 slots; a 13th asks for 32.
    std::size_t size = 16;
    while (size / 4 * 3 < serials) size *= 2;
    return size;
}

KnownUnit UnitOf(const Entry& entry) {
    return {std::string(entry.Guid), std::string(entry.Name), std::string(entry.Time), entry.Verified};
}

}  // namespace

void ReserveSerialIndex(SerialIndex& index, std::size_t bytes) {
    // A row is about 170 bytes, its entry a little over half of it.
    index.Entries.reserve(index.Entries.size() + bytes / 16 * 10);
    std::size_t size = SlotsFor(index.Serials + bytes / 170);
    if (size > index.Slots.size()) Rehash(index, size);
}

void RememberUnit(SerialIndex& index, std::string_view serial, std::string_view guid, std::string_view name,
                  std::string_view time, bool verified) {
    if (SlotsFor(index.Serials + 1) > index.Slots.size()) Rehash(index, SlotsFor(index.Serials + 1));
    const std::uint64_t hash = HashOf(serial);
    // The reference is taken after the table has grown, since Rehash replaces the slots it would
    // point into.
    std::uint64_t& slot = index.Slots[SlotOf(index, serial, hash)];
    if (slot == 0) ++index.Serials;

    std::vector<char>& entries = index.Entries;
    const std::size_t offset = entries.size();
    const std::string_view texts[] = {serial, guid, name, time};
    // One flag byte and five numbers of at most ten bytes each, which is what 64 bits take at
    // seven a byte.
    char head[1 + 10 * 5];
    char* at = head;
    *at++ = verified ? 1 : 0;
    at = PutNumber(at, slot & OffsetMask);
    for (auto text : texts) at = PutNumber(at, text.size());
    entries.insert(entries.end(), head, at);
    for (auto text : texts) entries.insert(entries.end(), text.begin(), text.end());
    // The new entry becomes the head of the chain. A first entry at offset 0 leaves 1 in the slot;
    // if it takes 60 bytes and the same serial comes next, that entry holds Previous 1 and the
    // slot gets 61.
    slot = TagOf(hash) | (offset + 1);
}

namespace {

// RememberUnit under the serial as RecordText keeps it: printable ASCII as it stands, so most
// serials need no copy.
void RememberAsRecorded(SerialIndex& index, std::string_view serial, std::string_view guid, std::string_view name,
                        std::string_view time, bool verified) {
    if (std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        RememberUnit(index, serial, guid, name, time, verified);
    else
        RememberUnit(index, RecordText(serial), guid, name, time, verified);
}

}  // namespace

void RememberSerial(SerialIndex& index, std::string_view serialSent, std::string_view serialReadBack,
                    std::string_view serialResult, std::string_view guid, std::string_view name, std::string_view time) {
    switch (SerialHoldOf(serialSent, serialResult)) {
    case SerialHold::Verified: RememberAsRecorded(index, serialReadBack, guid, name, time, true); break;
    case SerialHold::Possibly: RememberAsRecorded(index, serialSent, guid, name, time, false); break;
    case SerialHold::Free: break;
    }
}

std::optional<KnownUnit> LatestUnitElsewhere(const SerialIndex& index, const std::string& serial, const std::string& guid) {
    if (index.Serials == 0) return std::nullopt;
    // Serial and guid are put in the record's form first, else text that RecordText changes would
    // not match its entry.
    const std::string key = RecordText(serial);
    std::uint64_t slot = index.Slots[SlotOf(index, key, HashOf(key))];
    const std::string own = RecordText(guid);
    for (std::uint64_t next = slot & OffsetMask; next != 0;) {
        Entry entry = EntryAt(index, next - 1);
        // With entries A, B, A from oldest to newest, asking for A passes over the newest and
        // returns B.
        if (entry.Guid != own) return UnitOf(entry);
        next = entry.Previous;
    }
    return std::nullopt;
}

std::optional<KnownUnit> SerialUsedElsewhere(const std::string& serial, const std::string& guid) {
    return LatestUnitElsewhere(ProductionRecord.Serials, serial, guid);
}

std::map<std::string, std::vector<KnownUnit>> KnownSerials(const SerialIndex& index) {
    std::map<std::string, std::vector<KnownUnit>> known;
    for (std::uint64_t slot : index.Slots) {
        std::vector<KnownUnit> units;
        std::string serial;
        for (std::uint64_t next = slot & OffsetMask; next != 0;) {
            Entry entry = EntryAt(index, next - 1);
            serial = entry.Serial;
            units.push_back(UnitOf(entry));
            next = entry.Previous;
        }
        if (units.empty()) continue;
        // The chain was walked newest first, and the result is to be oldest first.
        std::reverse(units.begin(), units.end());
        known.emplace(std::move(serial), std::move(units));
    }
    return known;
}
