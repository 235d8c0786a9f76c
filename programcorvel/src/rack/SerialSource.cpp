/*
 * Hands out serial numbers to units either from a list held in memory or from a pool, and each
 * function branches on Pool first. For a list, DrawSerial moves a serial from Pinned or Loose into
 * Out, and SettleSerial later moves it from Out to Used or back to where it came from. A pool
 * keeps its own account of what is drawn, so Loose, Pinned and Out play no part there.
 */
#include "rack/SerialSource.h"

#include <algorithm>

SerialSource ListSource(const std::string& name, const std::vector<SerialListEntry>& entries) {
    SerialSource source;
    source.Name = name;
    for (const auto& entry : entries) {
        // Loose serials keep the list's order, while a GUID listed twice keeps only its later
        // serial.
        if (entry.Guid.empty())
            source.Loose.push_back(entry.Serial);
        else
            source.Pinned[entry.Guid] = entry.Serial;
    }
    // Fixed here and not updated by draws: a list that began with loose serials still serves any
    // unit by this flag after they run out, and DrawSerial then returns false.
    source.NamedUnitsOnly = source.Loose.empty() && !source.Pinned.empty();
    return source;
}

SerialSource PoolSource(SerialPoolRecord& pool) {
    SerialSource source;
    source.Name = "the serial pool " + pool.Settings.Name;
    source.Pool = &pool;
    return source;
}

bool SourceServes(const SerialSource& source, const std::string& guid) {
    if (source.Pool) return true;
    return source.Pinned.count(guid) > 0 || !source.NamedUnitsOnly;
}

std::size_t SerialsLeft(const SerialSource& source) {
    if (source.Pool) return static_cast<std::size_t>(PoolSerialsLeft(*source.Pool));
    return source.Loose.size() + source.Pinned.size();
}

std::size_t UnitsCovered(const SerialSource& source, const std::vector<std::string>& guids) {
    if (source.Pool) return std::min<std::size_t>(guids.size(), SerialsLeft(source));
    // Counts on a copy of the loose total, so nothing is drawn. With A pinned, one loose serial
    // and units A, B and C, A and B are covered and the result is 2.
    std::size_t covered = 0, loose = source.Loose.size();
    for (const auto& guid : guids) {
        if (source.Pinned.count(guid))
            ++covered;
        else if (loose > 0) {
            --loose;
            ++covered;
        }
    }
    return covered;
}

bool DrawSerial(SerialSource& source, const std::string& guid, std::string& serial) {
    if (source.Pool) return TakePoolSerial(*source.Pool, serial, source.Problem);
    if (auto pinned = source.Pinned.find(guid); pinned != source.Pinned.end()) {
        serial = pinned->second;
        source.Pinned.erase(pinned);
        source.Out[serial] = guid;
        return true;
    }
    if (source.Loose.empty()) return false;
    serial = source.Loose.front();
    source.Loose.pop_front();
    // The empty text marks a loose serial, which tells SettleSerial to put it back into Loose.
    source.Out[serial] = "";
    return true;
}

void SettleSerial(SerialSource& source, const std::string& serial, bool used) {
    if (source.Pool) {
        SettlePoolSerial(*source.Pool, serial, used);
        if (used) source.Used.push_back(serial);
        return;
    }
    auto out = source.Out.find(serial);
    // A serial not in Out was never drawn or is settled already, so settling twice changes
    // nothing.
    if (out == source.Out.end()) return;
    // Copied because the erase below destroys the text it comes from.
    const std::string pinnedTo = out->second;
    source.Out.erase(out);
    if (used)
        source.Used.push_back(serial);
    else if (pinnedTo.empty())
        source.Loose.push_front(serial);
    else
        source.Pinned[pinnedTo] = serial;
}
